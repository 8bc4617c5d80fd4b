#pragma once

// The audio side of a session: the audio demuxer's thread and one decode
// thread that decodes, rings and plays the device's audio.

#include <memory>
#include <optional>

#include "core/error.h"
#include "core/thread.h"
#include "platform/audio_output.h"
#include "platform/socket.h"
#include "scrcpy/audio/audio_config_slot.h"
#include "scrcpy/audio/volume.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"
#include "scrcpy/thread_stop.h"

namespace kest {

class ScrcpyAudioPlayer {
public:
    // Takes the connected audio socket over and reads its stream header here;
    // decoder and output are set up later, on the decode thread, whose
    // failures leave a player that plays nothing. `output` is the sound
    // system to play on.
    static Result<ScrcpyAudioPlayer> start(platform::TcpStream socket, Volume volume, RecorderSlot recorder,
                                           std::shared_ptr<platform::AudioOutputHost> output =
                                               platform::system_audio_output_host());

    ScrcpyAudioPlayer(ScrcpyAudioPlayer&&) noexcept = default;
    // Stops the player being overwritten first, so its threads never outlive it.
    ScrcpyAudioPlayer& operator=(ScrcpyAudioPlayer&& other) noexcept;
    ~ScrcpyAudioPlayer() { stop(); }

    // Clears running; the threads end on their own.
    void request_stop() const;
    // The flag request_stop clears, for a caller that stops without the
    // owner at hand.
    const RunningFlag& running_flag() const { return running_; }
    // Clears running and joins the demux thread, then the decode thread,
    // until `deadline`: one that is still running then (a decode thread
    // stuck in the sound server) is detached. Idempotent.
    void stop(StopDeadline deadline = stop_deadline_from_now());

    CodecId codec_id() const { return codec_id_; }
    const Volume& volume() const { return volume_; }
    const AudioConfigSlot& audio_config() const { return config_slot_; }

private:
    ScrcpyAudioPlayer() = default;

    RunningFlag running_;
    Volume volume_;
    AudioConfigSlot config_slot_;
    std::optional<NamedThread> demux_thread_;
    std::optional<NamedThread> decode_thread_;
    CodecId codec_id_ = codec_id::kRaw;
};

}  // namespace kest
