#pragma once

// What the audio decode loop sets up for itself and runs per packet: the
// decoder, the ring, and an output stream on the default device whose data
// callback plays the ring.

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "platform/audio_output.h"
#include "scrcpy/audio/audio_codec_state.h"
#include "scrcpy/audio/audio_config_slot.h"
#include "scrcpy/audio/audio_ring.h"
#include "scrcpy/audio/volume.h"
#include "scrcpy/media_types.h"
#include "scrcpy/recorder/recorder_slot.h"

namespace kest {

// The parts of a demuxed packet the audio side reads.
struct AudioPacketView {
    std::span<const std::uint8_t> payload;
    std::uint64_t pts_us = 0;
    bool config = false;
};

inline constexpr std::uint32_t kFixedOutputBufferFrames = 512;

class AudioPlayback {
public:
    // Opens the decoder, creates the ring and builds the output stream (fixed
    // 512-frame buffer, then the layer's default buffer, then the device's
    // default configuration). The stream starts once the ring first holds
    // the trimming target (see handle_packet).
    static Result<AudioPlayback> set_up(CodecId codec_id, const Volume& volume, platform::AudioOutputHost& host);

    AudioPlayback(AudioPlayback&&) noexcept = default;
    AudioPlayback& operator=(AudioPlayback&&) noexcept = default;

    // Keeps a configuration packet in the slot, offers the packet to the
    // active recording, decodes it and queues its samples for playback.
    // Starts the output when the ring first holds its 45 ms cushion: a stream
    // started earlier is pulled dry as each packet lands and plays every
    // later delay as a gap. Fails only when the output cannot start; the
    // stream is released then.
    [[nodiscard]] Status handle_packet(const AudioPacketView& packet, const RecorderSlot& recorder, const AudioConfigSlot& config_slot);

    const OutputStartedFlag& output_started() const { return started_; }
    // True once the output stream has been told to play.
    bool output_playing() const { return playing_; }
    // Samples waiting for the output, as the decode side sees it.
    std::size_t queued_samples() { return producer_.occupancy(); }
    // Totals over the playback's life, for figures: samples stored in the
    // ring and samples the latency trimming discarded.
    std::uint64_t stored_samples() const { return stored_; }
    std::uint64_t trimmed_samples() const { return trimmed_; }

private:
    AudioPlayback(AudioCodecState codec, AudioRingEnds ring);

    Status start_output();

    // Destroyed bottom-up: the stream goes first, so its output thread has
    // stopped before the ring, the flag and the decoder are released.
    AudioCodecState codec_;
    AudioProducer producer_;
    SharedAudioConsumer consumer_;
    OutputStartedFlag started_;
    std::shared_ptr<platform::AudioOutputDevice> device_;
    std::unique_ptr<platform::AudioOutputStream> stream_;
    bool playing_ = false;
    std::uint64_t stored_ = 0;
    std::uint64_t trimmed_ = 0;
};

}  // namespace kest
