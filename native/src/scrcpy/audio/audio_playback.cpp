#include "scrcpy/audio/audio_playback.h"

#include "logging/log.h"
#include "scrcpy/audio/audio_output_callbacks.h"

namespace kest {

namespace {

Result<std::unique_ptr<platform::AudioOutputStream>> build_stream_with_fallbacks(
    platform::AudioOutputDevice& device, const platform::DefaultOutputConfig& defaults,
    const SharedAudioConsumer& ring, const Volume& volume, const OutputStartedFlag& started) {
    using platform::BufferSize;
    const auto format = defaults.sample_format;
    const platform::StreamConfig fixed{kOutputChannels, kOutputSampleRate, BufferSize::fixed(kFixedOutputBufferFrames)};
    auto stream = build_output_stream_for_format(device, fixed, format, ring, volume, started);
    if (stream) return stream;
    log_warn(log_target::kAudio, "Fixed(512) buffer unsupported ({}), retrying with BufferSize::Default",
             stream.error().message());

    const platform::StreamConfig default_buffer{kOutputChannels, kOutputSampleRate, BufferSize::layer_default()};
    stream = build_output_stream_for_format(device, default_buffer, format, ring, volume, started);
    if (stream) return stream;
    log_warn(log_target::kAudio, "48kHz default buffer failed ({}), retrying with device default config",
             stream.error().message());

    const platform::StreamConfig device_default{defaults.channels, defaults.sample_rate, BufferSize::layer_default()};
    return build_output_stream_for_format(device, device_default, format, ring, volume, started);
}

}  // namespace

AudioPlayback::AudioPlayback(AudioCodecState codec, AudioRingEnds ring)
    : codec_(std::move(codec)),
      producer_(std::move(ring.producer)),
      consumer_(std::make_shared<Mutexed<AudioConsumer>>(std::move(ring.consumer))),
      started_(std::make_shared<std::atomic<bool>>(false)) {}

Result<AudioPlayback> AudioPlayback::set_up(CodecId codec_id, const Volume& volume, platform::AudioOutputHost& host) {
    auto codec = AudioCodecState::open(codec_id);
    if (!codec) return fail(std::move(codec.error()));
    AudioPlayback playback(std::move(*codec), AudioRingEnds::create(kAudioRingCapacity));

    playback.device_ = host.default_output_device();
    if (!playback.device_) return fail("No audio output device");
    auto defaults = playback.device_->default_output_config();
    if (!defaults) return fail(std::move(defaults.error()));
    const std::string name = playback.device_->name().value_or("Unknown");
    log_info(log_target::kAudio, "Audio output device: '{}', default config: {}ch, {}Hz, format={}", name,
             defaults->channels, defaults->sample_rate, platform::sample_format_name(defaults->sample_format));

    auto stream = build_stream_with_fallbacks(*playback.device_, *defaults, playback.consumer_, volume, playback.started_);
    if (!stream) return fail(std::move(stream.error()));
    playback.stream_ = std::move(*stream);
    return playback;
}

Status AudioPlayback::start_output() {
    playing_ = true;
    if (auto played = stream_->play(); !played) {
        stream_.reset();
        return fail(std::move(played.error()));
    }
    log_info(log_target::kAudio, "Audio output stream started with active latency regulation");
    return {};
}

Status AudioPlayback::handle_packet(const AudioPacketView& packet, const RecorderSlot& recorder,
                                    const AudioConfigSlot& config_slot) {
    if (packet.config) {
        std::vector<std::uint8_t> copy(packet.payload.begin(), packet.payload.end());
        *config_slot->lock() = std::move(copy);
    }
    {
        auto slot = recorder->lock();
        if (*slot) (*slot)->offer_audio(packet.payload, static_cast<std::int64_t>(packet.pts_us), packet.config);
    }
    if (codec_.decode_packet(packet.payload, packet.config) == 0) return {};
    stored_ += producer_.push(codec_.samples());
    trimmed_ += trim_latency(producer_, *consumer_, *started_);
    if (!playing_ && producer_.occupancy() >= kTrimTarget) return start_output();
    return {};
}

}  // namespace kest
