/*
 * Turns audio packets of a stream into interleaved 16-bit samples at one fixed output rate and
 * channel count. Raw streams are unpacked directly; AAC, FLAC and Opus packets go through an
 * FFmpeg decoder, and the decoded frames then pass through a resampler into a shared sample
 * buffer. The decoder is replaced when a configuration packet brings new extradata, the resampler
 * when the decoded rate, format or layout changes. The state must come from open(), which settles
 * whether there is a decoder at all; decode_packet takes the raw path when there is none.
 */
#include "scrcpy/audio/audio_codec_state.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "logging/log.h"
#include "scrcpy/demuxer/decoder_packet.h"
#include "scrcpy/media_types.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace kest {

namespace {

constexpr std::size_t kInitialSampleCapacity = 8192;
constexpr std::size_t kInitialByteCapacity = 16384;
constexpr std::size_t kBytesPerOutputFrame = kOutputChannels * sizeof(std::int16_t);

std::optional<AVCodecID> ffmpeg_codec_for(std::uint32_t codec_id) {
    switch (codec_id) {
        case codec_id::kAac: return AV_CODEC_ID_AAC;
        case codec_id::kFlac: return AV_CODEC_ID_FLAC;
        case codec_id::kOpus: return AV_CODEC_ID_OPUS;
        default: return std::nullopt;
    }
}

// A padded copy of `payload` as a context's extradata; false when it cannot
// be allocated (the context is then left as it was).
bool set_extradata(AVCodecContext& context, std::span<const std::uint8_t> payload) {
    // FFmpeg's bit readers may read past the end of extradata, hence the zeroed padding, which
    // extradata_size leaves out. The memory must come from av_malloc because FFmpeg frees it
    // together with the context.
    auto* copy = static_cast<std::uint8_t*>(av_malloc(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return false;
    if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
    std::memset(copy + payload.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_freep(&context.extradata);
    context.extradata = copy;
    context.extradata_size = static_cast<int>(payload.size());
    return true;
}

// Decoders read their configuration (extradata) only when they open, so a
// new configuration needs a new decoder.
Result<AvCodecContextPtr> open_decoder(std::uint32_t codec_id, AVCodecID ffmpeg_id,
                                       std::optional<std::span<const std::uint8_t>> config = std::nullopt) {
    const AVCodec* decoder = avcodec_find_decoder(ffmpeg_id);
    if (!decoder) return failf("No FFmpeg decoder for codec 0x{:08X}", codec_id);
    AvCodecContextPtr context(avcodec_alloc_context3(decoder));
    if (!context) return fail("Failed to alloc codec context");
    // Starting values only: ensure_resampler goes by the rate and layout of the decoded frames,
    // not by these.
    context->sample_rate = kOutputSampleRate;
    av_channel_layout_default(&context->ch_layout, kOutputChannels);
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags2 |= AV_CODEC_FLAG2_FAST;
    if (config && !set_extradata(*context, *config)) return fail("Failed to alloc codec extradata");
    const int result = avcodec_open2(context.get(), decoder, nullptr);
    if (result < 0) return std::unexpected(decoder_open_error(result));
    return context;
}

// A context without extradata matches nothing, not even an empty payload, so the first
// configuration always reopens the decoder. Once an empty one is stored, the pointer is set with
// size 0 and a second empty payload counts as the same.
bool same_extradata(const AVCodecContext& context, std::span<const std::uint8_t> payload) {
    if (context.extradata == nullptr) return false;
    const std::span<const std::uint8_t> current(context.extradata, static_cast<std::size_t>(context.extradata_size));
    return std::equal(current.begin(), current.end(), payload.begin(), payload.end());
}

void warn_decode_error(std::string_view what) { log_warn(log_target::kAudio, "Decode error: {}", what); }

}  // namespace

ResamplerInput::ResamplerInput(ResamplerInput&& other) noexcept
    : sample_rate(other.sample_rate), format(other.format), layout(other.layout) {
    // The struct copy shares any heap-allocated channel map; emptying the source leaves a single
    // owner, so the map is not freed twice.
    other.layout = {};
}

ResamplerInput& ResamplerInput::operator=(ResamplerInput&& other) noexcept {
    if (this != &other) {
        av_channel_layout_uninit(&layout);
        sample_rate = other.sample_rate;
        format = other.format;
        layout = other.layout;
        other.layout = {};
    }
    return *this;
}

ResamplerInput::~ResamplerInput() { av_channel_layout_uninit(&layout); }

bool ResamplerInput::matches(const AVFrame& frame) const {
    return frame.sample_rate == sample_rate && frame.format == format &&
           av_channel_layout_compare(&frame.ch_layout, &layout) == 0;
}

void ResamplerInput::take_from(const AVFrame& frame) {
    sample_rate = frame.sample_rate;
    format = frame.format;
    av_channel_layout_uninit(&layout);
    // An empty layout has no channels and so matches no real frame: after a failed copy the next
    // frame builds the resampler again.
    if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) layout = {};
}

Error decoder_open_error(int result) { return Error::format("avcodec_open2 failed: {}", result); }

Result<AudioCodecState> AudioCodecState::open(std::uint32_t codec_id) {
    AudioCodecState state;
    state.codec_id_ = codec_id;
    if (codec_id != codec_id::kRaw) {
        const auto ffmpeg_id = ffmpeg_codec_for(codec_id);
        if (!ffmpeg_id) return failf("Unsupported audio codec: 0x{:08X}", codec_id);
        auto context = open_decoder(codec_id, *ffmpeg_id);
        if (!context) return std::unexpected(std::move(context.error()));
        state.codec_ = std::move(*context);
    }
    // Allocated for raw streams too, although decode_raw uses neither.
    state.packet_.reset(av_packet_alloc());
    state.frame_.reset(av_frame_alloc());
    if (!state.packet_ || !state.frame_) return fail("Failed to alloc AVPacket/AVFrame");
    state.samples_.reserve(kInitialSampleCapacity);
    state.bytes_.reserve(kInitialByteCapacity);
    return state;
}

std::size_t AudioCodecState::decode_packet(std::span<const std::uint8_t> payload, bool config) {
    // Tested before the config flag, so a raw stream's payload is read as samples even when it is
    // flagged as configuration.
    if (!codec_) return decode_raw(payload);

    if (config) {
        apply_config(payload);
        return 0;
    }
    if (fill_decoder_packet(*packet_, payload) < 0) return 0;
    if (avcodec_send_packet(codec_.get(), packet_.get()) < 0) return 0;

    samples_.clear();
    // One packet may give no frame, one or several. Any non-zero result ends the loop, including
    // the usual request for more input.
    for (;;) {
        av_frame_unref(frame_.get());
        if (avcodec_receive_frame(codec_.get(), frame_.get()) != 0) break;
        if (!append_frame(*frame_)) {
            samples_.clear();
            return 0;
        }
    }
    // Counts single 16-bit values over all channels, not sample frames. The early returns of 0
    // above leave the previous packet's samples in the buffer, so the count decides what is new.
    return samples_.size();
}

std::size_t AudioCodecState::decode_raw(std::span<const std::uint8_t> payload) {
    samples_.clear();
    // Two little-endian bytes make one sample: 0x34, 0x12 gives 0x1234, and 0xFE, 0xFF gives -2.
    // An odd last byte is dropped.
    const std::size_t count = payload.size() / 2;
    samples_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto low = static_cast<std::uint16_t>(payload[2 * i]);
        const auto high = static_cast<std::uint16_t>(payload[2 * i + 1]);
        samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))));
    }
    return count;
}

void AudioCodecState::apply_config(std::span<const std::uint8_t> payload) {
    if (same_extradata(*codec_, payload)) return;
    const auto ffmpeg_id = ffmpeg_codec_for(codec_id_);
    // The id needs no check: a decoder exists only if open() found an FFmpeg id for this codec.
    auto reopened = open_decoder(codec_id_, *ffmpeg_id, payload);
    if (!reopened) {
        // The device's configuration is unusable: the decoder keeps the one it has.
        warn_decode_error(reopened.error().message());
        return;
    }
    codec_ = std::move(*reopened);
}

bool AudioCodecState::ensure_resampler(const AVFrame& frame) {
    // The resampler's input side follows the decoded rate, format and layout.
    if (resampler_ && resampler_input_.matches(frame)) return true;
    // Dropped before the new one is built, so that after a failure the next frame tries again
    // instead of using a resampler made for other input.
    resampler_.reset();
    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, kOutputChannels);
    SwrContext* raw = nullptr;
    const int result = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16, kOutputSampleRate,
                                           const_cast<AVChannelLayout*>(&frame.ch_layout),
                                           static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    SwrContextPtr resampler(raw);
    if (result < 0 || !resampler) {
        warn_decode_error("swr_alloc_set_opts2 failed");
        return false;
    }
    if (swr_init(resampler.get()) < 0) {
        warn_decode_error("swr_init failed");
        return false;
    }
    resampler_ = std::move(resampler);
    // Recorded only after swr_init succeeds, so the description belongs to a working resampler.
    resampler_input_.take_from(frame);
    return true;
}

bool AudioCodecState::append_frame(const AVFrame& frame) {
    if (frame.nb_samples <= 0) return true;
    if (!ensure_resampler(frame)) return false;
    // An upper bound that includes input the resampler still holds back; swr_convert may deliver
    // less, and only that part is copied below.
    const int out = swr_get_out_samples(resampler_.get(), frame.nb_samples);
    if (out <= 0) return true;
    bytes_.resize(static_cast<std::size_t>(out) * kBytesPerOutputFrame);
    // The output format is packed, so all channels share one plane and one pointer is enough.
    std::uint8_t* destination[] = {bytes_.data()};
    const int converted = swr_convert(resampler_.get(), destination, out,
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    // Nothing converted, or a failed conversion, skips this frame but keeps the samples of the
    // packet's earlier frames.
    if (converted <= 0) return true;
    const std::size_t old_size = samples_.size();
    // swr_convert counts samples per channel: 960 converted add 960 * kOutputChannels values.
    const std::size_t added = static_cast<std::size_t>(converted) * kOutputChannels;
    samples_.resize(old_size + added);
    std::memcpy(samples_.data() + old_size, bytes_.data(), added * sizeof(std::int16_t));
    return true;
}

}  // namespace kest
