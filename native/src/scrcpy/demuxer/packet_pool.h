#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// Recycles payload buffers between a demux thread and a decode loop, so that
// a running stream allocates no payload memory in steady state.

namespace kest {

class PooledBuffer;

class PacketBufferPool {
public:
    static constexpr std::size_t kBufferCapacity = 65536;
    static constexpr std::size_t kMaxIdle = 24;

    explicit PacketBufferPool(std::size_t count);
    PacketBufferPool(const PacketBufferPool&) = delete;
    PacketBufferPool& operator=(const PacketBufferPool&) = delete;

    // Capacities of the idle buffers, front to back (for inspection).
    std::vector<std::size_t> idle_capacities() const;
    std::size_t idle_count() const;

private:
    friend PooledBuffer packet_pool_take(const std::shared_ptr<PacketBufferPool>& pool, std::size_t len);
    friend class PooledBuffer;

    std::vector<std::uint8_t> take(std::size_t len);
    void give_back(std::vector<std::uint8_t> data);

    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> idle_;
};

// One payload buffer on loan from a pool; goes back when destroyed, from
// whatever thread that happens on.
class PooledBuffer {
public:
    PooledBuffer() = default;
    PooledBuffer(std::vector<std::uint8_t> data, std::shared_ptr<PacketBufferPool> pool)
        : data_(std::move(data)), pool_(std::move(pool)) {}
    PooledBuffer(PooledBuffer&&) noexcept = default;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer() { release(); }

    void append(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }

    std::span<const std::uint8_t> bytes() const { return data_; }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    std::size_t capacity() const { return data_.capacity(); }

private:
    void release();

    std::vector<std::uint8_t> data_;
    std::shared_ptr<PacketBufferPool> pool_;
};

// A new pool holding `count` empty buffers of 65,536 bytes.
std::shared_ptr<PacketBufferPool> packet_pool_new(std::size_t count);

// An empty buffer with room for at least `len` bytes.
PooledBuffer packet_pool_take(const std::shared_ptr<PacketBufferPool>& pool, std::size_t len);

}  // namespace kest
