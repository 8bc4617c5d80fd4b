#pragma once

#include "core/shared.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kest {

// Recycles the RGBA buffers of the video path so that steady playback
// allocates no frame memory. Shared by the decode loop and by every
// PooledFrame taken from it. Its mutex is innermost: nothing else is locked
// while it is held.
class FramePool {
public:
    using Buffer = std::vector<std::uint8_t>;

    static constexpr std::size_t kMaxBuffers = 12;
    static constexpr std::size_t kReservedEntries = 8;

    // Memory for the shared handles of PooledFrame (object and reference
    // counts in one block), recycled so that wrapping a frame allocates
    // nothing once as many handles as are ever alive at once exist. Its own
    // mutex is innermost too. Kept alive by every handle it served.
    class HandleBlocks;

    static std::shared_ptr<FramePool> create();

    // A buffer of exactly n bytes: the first one in the list that is large
    // enough, else the last one grown, else a new one. Recycled bytes are not
    // cleared; only bytes beyond a buffer's previous length are zero.
    Buffer take(std::size_t n);

    // Hands a buffer back; freed instead when the pool already holds
    // kMaxBuffers. Called when the last holder of a PooledFrame lets go.
    void give_back(Buffer buffer);

    // Capacities of the held buffers, in list order (for inspection).
    std::vector<std::size_t> capacities();

    const std::shared_ptr<HandleBlocks>& handle_blocks() const { return handle_blocks_; }

    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

private:
    FramePool();

    Mutexed<std::vector<Buffer>> buffers_;
    std::shared_ptr<HandleBlocks> handle_blocks_;
};

// One RGBA image (rows top to bottom, width * 4 bytes each, no padding, bytes
// R, G, B, A), shared by everyone who shows or stores it. Its buffer goes
// back to the pool when the last holder lets go, on whatever thread that is.
class PooledFrame {
public:
    PooledFrame(FramePool::Buffer pixels, std::shared_ptr<FramePool> pool);
    ~PooledFrame();

    PooledFrame(const PooledFrame&) = delete;
    PooledFrame& operator=(const PooledFrame&) = delete;

    // The shared handle comes from the pool's recycled handle memory.
    static std::shared_ptr<PooledFrame> wrap(FramePool::Buffer pixels, std::shared_ptr<FramePool> pool);

    std::span<const std::uint8_t> pixels() const { return pixels_; }
    std::span<std::uint8_t> pixels_mut() { return pixels_; }
    const std::shared_ptr<FramePool>& pool() const { return pool_; }

private:
    FramePool::Buffer pixels_;
    std::shared_ptr<FramePool> pool_;
};

}  // namespace kest
