#pragma once

// Lock-free single-producer single-consumer ring of interleaved 16-bit stereo
// samples between the audio decode loop and the output data callback, and the
// latency trimming that keeps it short.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/shared.h"

namespace kest {

// 150 ms of stereo at 48000 Hz.
inline constexpr std::size_t kAudioRingCapacity = 14400;

namespace audio_ring_detail {

struct RingCore {
    explicit RingCore(std::size_t capacity);

    // Positions run over twice the capacity so that full and empty differ.
    std::size_t advance(std::size_t position, std::size_t count) const;
    std::size_t occupied(std::size_t write, std::size_t read) const;
    std::size_t index(std::size_t position) const;

    // Each position sits alone on its own line so the two sides' stores never contend.
    alignas(128) std::atomic<std::size_t> read_position{0};
    alignas(128) std::atomic<std::size_t> write_position{0};
    alignas(128) const std::size_t capacity;
    std::unique_ptr<std::int16_t[]> storage;
};

}  // namespace audio_ring_detail

// The decode loop's end: stores samples, never locks.
class AudioProducer {
public:
    // Stores min(samples, free) samples, oldest first; returns how many.
    std::size_t push(std::span<const std::int16_t> samples);
    // Samples waiting, with the consumer's position freshly loaded.
    std::size_t occupancy();

private:
    friend struct AudioRingEnds;
    explicit AudioProducer(std::shared_ptr<audio_ring_detail::RingCore> core);

    std::shared_ptr<audio_ring_detail::RingCore> core_;
    std::size_t cached_read_ = 0;
};

// The playing end: used under one mutex by the data callback and the trimming.
class AudioConsumer {
public:
    // Copies min(destination, occupied) of the oldest samples; returns how many.
    std::size_t read(std::span<std::int16_t> destination);
    // Discards min(count, occupied) of the oldest samples; returns how many.
    std::size_t skip(std::size_t count);

private:
    friend struct AudioRingEnds;
    explicit AudioConsumer(std::shared_ptr<audio_ring_detail::RingCore> core);

    std::size_t available_for(std::size_t wanted);

    std::shared_ptr<audio_ring_detail::RingCore> core_;
    std::size_t cached_write_ = 0;
};

// Either end may be released first, on any thread; the last one frees the ring.
struct AudioRingEnds {
    AudioProducer producer;
    AudioConsumer consumer;

    static AudioRingEnds create(std::size_t capacity = kAudioRingCapacity);
};

using SharedAudioConsumer = SharedMutexed<AudioConsumer>;

// Set by the output's data callback once the device pulls samples; never cleared.
using OutputStartedFlag = std::shared_ptr<std::atomic<bool>>;

// Latency bounds in samples (96 samples are 1 ms of stereo at 48 kHz).
inline constexpr std::size_t kTrimThresholdBeforeOutput = 4320;
inline constexpr std::size_t kTrimThresholdWhilePlaying = 7200;
inline constexpr std::size_t kTrimTarget = 4320;
inline constexpr std::size_t kTrimMaxStep = 1024;

// Run after every push: when more samples wait than the threshold allows, the
// oldest are discarded down to the target, in steps of at most kTrimMaxStep.
// Returns how many samples were discarded.
std::size_t trim_latency(AudioProducer& producer, Mutexed<AudioConsumer>& consumer, const std::atomic<bool>& started);

}  // namespace kest
