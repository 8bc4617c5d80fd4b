#include "scrcpy/audio/audio_output_callbacks.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "logging/log.h"
#include "platform/thread.h"

namespace kest {

namespace {

// Bounds the stack scratch to 1 KiB whatever the device buffer size.
constexpr std::size_t kChunkSamples = 512;
constexpr float kUnityTolerance = 0.001f;
constexpr float kInt16Scale = 1.0f / 32768.0f;

void begin_call(AudioCallbackState& state) {
    if (!state.thread_prepared) {
        state.prepare_thread();
        state.thread_prepared = true;
    }
    state.started->store(true, std::memory_order_relaxed);
}

float read_volume(const AudioCallbackState& state) { return *state.volume->read(); }

// s × v, clamped to the 16-bit range and truncated toward zero; not-a-number gives 0.
std::int32_t scaled_sample(std::int16_t sample, float volume) {
    const float product = static_cast<float>(sample) * volume;
    if (std::isnan(product)) return 0;
    return static_cast<std::int32_t>(std::clamp(product, -32768.0f, 32767.0f));
}

struct ToF32 {
    float volume;
    static constexpr float kSilence = 0.0f;
    float operator()(std::int16_t s) const { return static_cast<float>(s) * kInt16Scale * volume; }
};
struct ToI32 {
    float volume;
    static constexpr std::int32_t kSilence = 0;
    std::int32_t operator()(std::int16_t s) const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(scaled_sample(s, volume)) << 16);
    }
};
struct ToU16 {
    float volume;
    static constexpr std::uint16_t kSilence = 0x8000;
    std::uint16_t operator()(std::int16_t s) const {
        return static_cast<std::uint16_t>(static_cast<std::uint16_t>(scaled_sample(s, volume)) ^ 0x8000u);
    }
};

// Drains the ring in chunks through the scratch buffer; stops reading at the
// first chunk the ring cannot fill and plays silence from there on.
template <class T, class Convert>
void drain_converted(AudioCallbackState& state, std::span<T> buffer) {
    std::array<std::int16_t, kChunkSamples> scratch{};
    auto ring = state.ring->lock();
    const Convert convert{read_volume(state)};
    std::size_t written = 0;
    while (written < buffer.size()) {
        const std::size_t chunk = std::min(kChunkSamples, buffer.size() - written);
        const std::size_t got = ring->read(std::span(scratch.data(), chunk));
        std::transform(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got),
                       buffer.begin() + static_cast<std::ptrdiff_t>(written), convert);
        if (got < chunk) {
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(written + got), buffer.end(), Convert::kSilence);
            return;
        }
        written += chunk;
    }
}

}  // namespace

void prepare_realtime_thread(bool (*join_task)(), void (*raise_priority)()) {
    if (!join_task()) raise_priority();
}

void prepare_audio_thread() {
    prepare_realtime_thread(&platform::join_pro_audio_task, &platform::raise_current_thread_priority);
}

void audio_output_callback_f32(AudioCallbackState& state, std::span<float> buffer) {
    begin_call(state);
    drain_converted<float, ToF32>(state, buffer);
}

void audio_output_callback_i32(AudioCallbackState& state, std::span<std::int32_t> buffer) {
    begin_call(state);
    drain_converted<std::int32_t, ToI32>(state, buffer);
}

void audio_output_callback_u16(AudioCallbackState& state, std::span<std::uint16_t> buffer) {
    begin_call(state);
    drain_converted<std::uint16_t, ToU16>(state, buffer);
}

void audio_output_callback_i16(AudioCallbackState& state, std::span<std::int16_t> buffer) {
    begin_call(state);
    auto ring = state.ring->lock();
    const std::size_t got = ring->read(buffer);
    const float volume = read_volume(state);
    if (std::fabs(volume - 1.0f) > kUnityTolerance) {
        for (std::size_t i = 0; i < got; ++i) buffer[i] = static_cast<std::int16_t>(scaled_sample(buffer[i], volume));
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got), buffer.end(), std::int16_t{0});
}

void audio_stream_error_callback(Error error) {
    log_error(log_target::kAudio, "Audio output stream reported an error: {}", error.message());
}

namespace {

template <class T>
platform::DataCallback typed_callback(AudioCallbackState state, platform::SampleFormat format,
                                      void (*callback)(AudioCallbackState&, std::span<T>)) {
    return [state = std::move(state), format, callback](const platform::OutputBuffer& buffer) mutable {
        const auto samples = buffer.as<T>(format);
        if (samples.size() == buffer.size()) callback(state, samples);
    };
}

}  // namespace

Result<std::unique_ptr<platform::AudioOutputStream>> build_output_stream_for_format(
    platform::AudioOutputDevice& device, const platform::StreamConfig& config, platform::SampleFormat sample_format,
    const SharedAudioConsumer& ring, const Volume& volume, const OutputStartedFlag& started) {
    using platform::SampleFormat;
    AudioCallbackState state{started, ring, volume};
    platform::DataCallback data;
    switch (sample_format) {
        case SampleFormat::F32: data = typed_callback<float>(std::move(state), sample_format, &audio_output_callback_f32); break;
        case SampleFormat::I16: data = typed_callback<std::int16_t>(std::move(state), sample_format, &audio_output_callback_i16); break;
        case SampleFormat::I32: data = typed_callback<std::int32_t>(std::move(state), sample_format, &audio_output_callback_i32); break;
        case SampleFormat::U16: data = typed_callback<std::uint16_t>(std::move(state), sample_format, &audio_output_callback_u16); break;
        default: return fail(platform::unsupported_stream_config_error());
    }
    return device.build_output_stream(config, sample_format, std::move(data), &audio_stream_error_callback);
}

}  // namespace kest
