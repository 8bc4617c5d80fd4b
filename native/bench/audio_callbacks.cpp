// Cost of the audio output path per device buffer: one data callback of 1024
// samples (512 stereo frames, about 10.7 ms of audio) for each sample format,
// with the decode side pushing and trimming in between. Prints figures only.

#include <chrono>
#include <cstdio>
#include <vector>

#include "scrcpy/audio/audio_output_callbacks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBufferSamples = 1024;
// At about 10.7 ms of audio a buffer, 200000 rounds stand for some 36 minutes of playback per
// format.
constexpr int kRounds = 200000;

// Both ends of one ring with the state a callback needs. The constructor body runs after the
// initializers below, so the started flag, the volume and the input already exist when the state
// is put together from them.
struct Path {
    Path() {
        auto ends = kest::AudioRingEnds::create();
        producer = std::make_unique<kest::AudioProducer>(std::move(ends.producer));
        ring = std::make_shared<kest::Mutexed<kest::AudioConsumer>>(std::move(ends.consumer));
        state = kest::AudioCallbackState{started, ring, volume};
        state.prepare_thread = [] {};
        // A ramp that wraps in 16 bits, so both signs occur: sample 885 is 32745, while sample 886
        // would be 32782 and becomes -32754.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::int16_t>(i * 37);
    }
    // Adds as many samples as one callback buffer holds, so pushing and playing stay balanced from
    // round to round.
    void feed() {
        producer->push(input);
        kest::trim_latency(*producer, *ring, *started);
    }

    kest::OutputStartedFlag started = std::make_shared<std::atomic<bool>>(false);
    kest::Volume volume = kest::create_volume();
    std::unique_ptr<kest::AudioProducer> producer;
    kest::SharedAudioConsumer ring;
    kest::AudioCallbackState state;
    std::vector<std::int16_t> input = std::vector<std::int16_t>(kBufferSamples);
};

template <class T>
void measure(const char* name, void (*callback)(kest::AudioCallbackState&, std::span<T>), float volume) {
    // A new path for each measurement: no ring content or started flag carries over from the
    // format measured before.
    Path path;
    *path.volume->write() = volume;
    std::vector<T> buffer(kBufferSamples);
    // The clock starts after the path and buffer are allocated, so only the rounds are counted.
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        path.feed();
        callback(path.state, buffer);
    }
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%-28s %8.1f ns per 1024-sample buffer (push + trim + callback)\n", name, elapsed / kRounds);
}

}  // namespace

int main() {
    measure<float>("F32, volume 1.0", &kest::audio_output_callback_f32, 1.0f);
    measure<std::int16_t>("I16, volume 1.0 (copy only)", &kest::audio_output_callback_i16, 1.0f);
    measure<std::int16_t>("I16, volume 0.5", &kest::audio_output_callback_i16, 0.5f);
    measure<std::int32_t>("I32, volume 0.5", &kest::audio_output_callback_i32, 0.5f);
    measure<std::uint16_t>("U16, volume 0.5", &kest::audio_output_callback_u16, 0.5f);
    return 0;
}
