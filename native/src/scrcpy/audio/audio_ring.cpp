#include "scrcpy/audio/audio_ring.h"

#include <algorithm>
#include <cstring>

namespace kest {

namespace audio_ring_detail {

RingCore::RingCore(std::size_t cap) : capacity(cap), storage(std::make_unique<std::int16_t[]>(cap)) {}

std::size_t RingCore::advance(std::size_t position, std::size_t count) const {
    const std::size_t next = position + count;
    return next >= 2 * capacity ? next - 2 * capacity : next;
}

std::size_t RingCore::occupied(std::size_t write, std::size_t read) const {
    return write >= read ? write - read : write + 2 * capacity - read;
}

std::size_t RingCore::index(std::size_t position) const {
    return position < capacity ? position : position - capacity;
}

}  // namespace audio_ring_detail

AudioProducer::AudioProducer(std::shared_ptr<audio_ring_detail::RingCore> core) : core_(std::move(core)) {}

std::size_t AudioProducer::push(std::span<const std::int16_t> samples) {
    auto& ring = *core_;
    const std::size_t write = ring.write_position.load(std::memory_order_relaxed);
    std::size_t free = ring.capacity - ring.occupied(write, cached_read_);
    if (free < samples.size()) {
        cached_read_ = ring.read_position.load(std::memory_order_acquire);
        free = ring.capacity - ring.occupied(write, cached_read_);
    }
    const std::size_t count = std::min(samples.size(), free);
    const std::size_t start = ring.index(write);
    const std::size_t first = std::min(count, ring.capacity - start);
    std::memcpy(ring.storage.get() + start, samples.data(), first * sizeof(std::int16_t));
    std::memcpy(ring.storage.get(), samples.data() + first, (count - first) * sizeof(std::int16_t));
    ring.write_position.store(ring.advance(write, count), std::memory_order_release);
    return count;
}

std::size_t AudioProducer::occupancy() {
    cached_read_ = core_->read_position.load(std::memory_order_acquire);
    return core_->occupied(core_->write_position.load(std::memory_order_relaxed), cached_read_);
}

AudioConsumer::AudioConsumer(std::shared_ptr<audio_ring_detail::RingCore> core) : core_(std::move(core)) {}

std::size_t AudioConsumer::available_for(std::size_t wanted) {
    auto& ring = *core_;
    const std::size_t read = ring.read_position.load(std::memory_order_relaxed);
    std::size_t available = ring.occupied(cached_write_, read);
    if (available < wanted) {
        cached_write_ = ring.write_position.load(std::memory_order_acquire);
        available = ring.occupied(cached_write_, read);
    }
    return std::min(wanted, available);
}

std::size_t AudioConsumer::read(std::span<std::int16_t> destination) {
    auto& ring = *core_;
    const std::size_t count = available_for(destination.size());
    const std::size_t read = ring.read_position.load(std::memory_order_relaxed);
    const std::size_t start = ring.index(read);
    const std::size_t first = std::min(count, ring.capacity - start);
    std::memcpy(destination.data(), ring.storage.get() + start, first * sizeof(std::int16_t));
    std::memcpy(destination.data() + first, ring.storage.get(), (count - first) * sizeof(std::int16_t));
    ring.read_position.store(ring.advance(read, count), std::memory_order_release);
    return count;
}

std::size_t AudioConsumer::skip(std::size_t count) {
    auto& ring = *core_;
    const std::size_t n = available_for(count);
    const std::size_t read = ring.read_position.load(std::memory_order_relaxed);
    ring.read_position.store(ring.advance(read, n), std::memory_order_release);
    return n;
}

AudioRingEnds AudioRingEnds::create(std::size_t capacity) {
    auto core = std::make_shared<audio_ring_detail::RingCore>(capacity);
    return AudioRingEnds{AudioProducer(core), AudioConsumer(core)};
}

std::size_t trim_latency(AudioProducer& producer, Mutexed<AudioConsumer>& consumer, const std::atomic<bool>& started) {
    const std::size_t occupied = producer.occupancy();
    const std::size_t threshold =
        started.load(std::memory_order_relaxed) ? kTrimThresholdWhilePlaying : kTrimThresholdBeforeOutput;
    if (occupied <= threshold) return 0;

    std::size_t to_drop = occupied - kTrimTarget;
    std::size_t dropped = 0;
    auto end = consumer.lock();
    while (to_drop > 0) {
        const std::size_t discarded = end->skip(std::min(to_drop, kTrimMaxStep));
        if (discarded == 0) break;
        to_drop -= discarded;
        dropped += discarded;
    }
    return dropped;
}

}  // namespace kest
