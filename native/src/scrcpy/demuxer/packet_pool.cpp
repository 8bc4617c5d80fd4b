/*
 * Lends byte buffers and takes them back under one mutex, so taking and returning may happen on
 * different threads. A PooledBuffer shares ownership of its pool and hands its storage back on
 * release, which lets it outlive the loop that created the pool.
 */
#include "scrcpy/demuxer/packet_pool.h"

namespace kest {

PacketBufferPool::PacketBufferPool(std::size_t count) {
    // Room for at least kMaxIdle entries up front means that give_back never has to reallocate the
    // list.
    idle_.reserve(kMaxIdle > count ? kMaxIdle : count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> buffer;
        buffer.reserve(kBufferCapacity);
        idle_.push_back(std::move(buffer));
    }
}

std::vector<std::size_t> PacketBufferPool::idle_capacities() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    out.reserve(idle_.size());
    for (const auto& buffer : idle_) out.push_back(buffer.capacity());
    return out;
}

std::size_t PacketBufferPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::vector<std::uint8_t> PacketBufferPool::take(std::size_t len) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) {
        std::vector<std::uint8_t> fresh;
        fresh.reserve(len);
        return fresh;
    }
    // The first buffer large enough, else the last one (which then grows);
    // the last buffer fills the gap, so taking never shifts the list.
    std::size_t index = idle_.size() - 1;
    for (std::size_t i = 0; i < idle_.size(); ++i) {
        if (idle_[i].capacity() >= len) {
            index = i;
            break;
        }
    }
    std::vector<std::uint8_t> taken = std::move(idle_[index]);
    // With four idle buffers and index 1 taken, the one at index 3 moves to 1 and the list shrinks
    // to three.
    if (index != idle_.size() - 1) idle_[index] = std::move(idle_.back());
    idle_.pop_back();
    taken.clear();
    // Growing after the clear avoids copying old bytes into the new storage.
    if (taken.capacity() < len) taken.reserve(len);
    return taken;
}

void PacketBufferPool::give_back(std::vector<std::uint8_t> data) {
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) {
            data.clear();
            idle_.push_back(std::move(data));
            return;
        }
    }
    // A surplus buffer is freed here, after unlocking.
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        // The buffer held so far returns to its own pool first; self-assignment must skip this or
        // it would lose its data.
        release();
        data_ = std::move(other.data_);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

void PooledBuffer::release() {
    // A moved-from buffer has no pool any more, so its storage is not given back twice.
    if (pool_ && data_.capacity() > 0) pool_->give_back(std::move(data_));
    data_ = {};
    pool_.reset();
}

std::shared_ptr<PacketBufferPool> packet_pool_new(std::size_t count) {
    return std::make_shared<PacketBufferPool>(count);
}

PooledBuffer packet_pool_take(const std::shared_ptr<PacketBufferPool>& pool, std::size_t len) {
    return PooledBuffer(pool->take(len), pool);
}

}  // namespace kest
