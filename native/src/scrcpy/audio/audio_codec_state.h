#pragma once

// Turns the packets of the device's audio stream into interleaved signed
// 16-bit stereo samples at 48000 Hz: an FFmpeg decoder and resampler for
// Opus, AAC and FLAC; raw PCM passes through as it arrives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "scrcpy/ffmpeg_ptr.h"

namespace kest {

inline constexpr int kOutputSampleRate = 48000;
inline constexpr int kOutputChannels = 2;

// The input side a resampler was built for.
struct ResamplerInput {
    ResamplerInput() = default;
    ResamplerInput(ResamplerInput&& other) noexcept;
    ResamplerInput& operator=(ResamplerInput&& other) noexcept;
    ResamplerInput(const ResamplerInput&) = delete;
    ResamplerInput& operator=(const ResamplerInput&) = delete;
    ~ResamplerInput();

    bool matches(const AVFrame& frame) const;
    void take_from(const AVFrame& frame);

    int sample_rate = 0;
    int format = -1;
    AVChannelLayout layout{};
};

class AudioCodecState {
public:
    // Fails for a codec id other than opus, aac, flac and raw, or when FFmpeg
    // cannot provide or open its decoder.
    static Result<AudioCodecState> open(std::uint32_t codec_id);

    AudioCodecState(AudioCodecState&&) noexcept = default;
    AudioCodecState& operator=(AudioCodecState&&) noexcept = default;

    // Handles one packet and returns how many samples it gave. A configuration
    // packet of a decoded codec gives none; one that differs from the
    // decoder's configuration re-opens the decoder with it.
    // Packets that FFmpeg refuses give none; they are not an error.
    std::size_t decode_packet(std::span<const std::uint8_t> payload, bool config);

    // The samples of the last packet; valid until the next decode_packet.
    std::span<const std::int16_t> samples() const { return samples_; }

    std::uint32_t codec_id() const { return codec_id_; }
    const AVCodecContext* codec_context() const { return codec_.get(); }

private:
    AudioCodecState() = default;

    std::size_t decode_raw(std::span<const std::uint8_t> payload);
    void apply_config(std::span<const std::uint8_t> payload);
    // Appends one decoded frame's samples; false when the resampler could not be made.
    bool append_frame(const AVFrame& frame);
    bool ensure_resampler(const AVFrame& frame);

    // Members are destroyed bottom-up, which is FFmpeg's order of release:
    // packet, frame, resampler, codec context (with its extradata), then the buffers.
    std::vector<std::int16_t> samples_;
    std::vector<std::uint8_t> bytes_;
    AvCodecContextPtr codec_;
    SwrContextPtr resampler_;
    ResamplerInput resampler_input_;
    AvFramePtr frame_;
    AvPacketPtr packet_;
    std::uint32_t codec_id_ = 0;
};

// "avcodec_open2 failed: {}" with FFmpeg's result.
Error decoder_open_error(int result);

}  // namespace kest
