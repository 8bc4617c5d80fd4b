#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "scrcpy/audio/scrcpy_audio_player.h"
#include "scrcpy/control/control_channel.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"
#include "scrcpy/session/device_connect.h"
#include "scrcpy/session/session_options.h"
#include "scrcpy/video/scrcpy_video_receiver.h"

namespace kest {

// How long shutdown waits for the recording's slot before it leaves the
// recording to the slot's last holder.
inline constexpr std::chrono::milliseconds kRecorderSlotWait{250};

// One connected device session: up to three device sockets, the components
// that consume them and the state the API reaches through the session.
// Callers serialise access with the session's own mutex.
class ScrcpySession {
public:
    // Connects the enabled sockets (video, audio, control, in this order; the
    // first with the handshake), then starts the video receiver, the audio
    // player and the control worker.
    static Result<ScrcpySession> connect(SessionOptions options);

    ScrcpySession(ScrcpySession&&) noexcept = default;
    ScrcpySession& operator=(ScrcpySession&&) noexcept = delete;
    ScrcpySession(const ScrcpySession&) = delete;
    ScrcpySession& operator=(const ScrcpySession&) = delete;
    ~ScrcpySession() { shutdown(); }

    // Stops everything: running cleared, control queue closed, recording
    // finalised, video and audio stopped, control worker joined. Idempotent.
    // Returns within kRecorderSlotWait plus kThreadStopBudget whatever the
    // device, decoders, recorder or sound server do: a thread still running
    // then (the recording's writer included) is detached.
    void shutdown();

    // The flags whose clearing tells every thread of the session to end: the
    // session's own, the video receiver's and the audio player's. Shared
    // handles, so a caller can stop the threads without the session's mutex.
    std::vector<RunningFlag> running_flags() const;

    // Offers a control message without blocking.
    Result<bool> send_control(std::span<const std::uint8_t> bytes);

    Result<bool> start_recording(const std::string& path);
    bool stop_recording();

    const std::string& session_id() const { return session_id_; }
    std::int64_t texture_id() const { return texture_id_; }
    const std::optional<ScrcpyVideoReceiver>& video() const { return video_; }
    const std::optional<ScrcpyAudioPlayer>& audio() const { return audio_; }
    bool running() const { return running_ && running_->load(); }

private:
    ScrcpySession(std::string session_id, RunningFlag running, RecorderSlot recorder);

    // Takes the recording out of the slot, waiting at most kRecorderSlotWait.
    std::optional<RecordingWriter> take_recording_at_close();

    std::string session_id_;
    std::optional<ScrcpyVideoReceiver> video_;
    std::optional<ScrcpyAudioPlayer> audio_;
    std::optional<control::ControlChannel> control_;
    RunningFlag running_;
    RecorderSlot recorder_;
    std::int64_t texture_id_ = -1;
};

}  // namespace kest
