/*
 * Keeps two kinds of memory in circulation: pixel buffers, and the blocks that hold each frame's
 * object together with its reference counts. A frame is made by filling a buffer from take() and
 * passing it to wrap(); when its last holder lets go, the destructor returns the buffer and the
 * allocator then returns the block. The two lists have separate mutexes, and neither is held while
 * the other is taken.
 */
#include "scrcpy/video/frame_pool.h"

#include <new>
#include <utility>

namespace kest {

// Blocks of one size (that of the first request: every handle has the same
// type), at most kMaxIdle of them idle; other sizes go straight to the heap.
class FramePool::HandleBlocks {
public:
    static constexpr std::size_t kMaxIdle = 16;

    // With room for kMaxIdle entries from the start, give_back() never makes the list reallocate,
    // so returning a block cannot fail for lack of memory.
    HandleBlocks() { idle_.lock()->reserve(kMaxIdle); }
    ~HandleBlocks() {
        for (void* block : *idle_.lock()) ::operator delete(block);
    }
    HandleBlocks(const HandleBlocks&) = delete;
    HandleBlocks& operator=(const HandleBlocks&) = delete;

    void* take(std::size_t size) {
        {
            auto idle = idle_.lock();
            // Zero means no request has come yet; the first one fixes the size for good, and only
            // blocks of that size are ever kept.
            if (block_size_ == 0) block_size_ = size;
            if (size == block_size_ && !idle->empty()) {
                void* block = idle->back();
                idle->pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }

    void give_back(void* block, std::size_t size) {
        {
            auto idle = idle_.lock();
            if (size == block_size_ && idle->size() < kMaxIdle) {
                idle->push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

private:
    Mutexed<std::vector<void*>> idle_;
    std::size_t block_size_ = 0;  // guarded by idle_'s mutex
};

namespace {

// The allocator std::allocate_shared builds a PooledFrame's handle with.
template <class T>
struct HandleAllocator {
    using value_type = T;

    explicit HandleAllocator(std::shared_ptr<FramePool::HandleBlocks> blocks_in) : blocks(std::move(blocks_in)) {}
    // std::allocate_shared rebinds the allocator to its own internal type, which holds the frame
    // and the counts. Sharing `blocks` across that conversion makes allocation and release use the
    // same list.
    template <class U>
    HandleAllocator(const HandleAllocator<U>& other) : blocks(other.blocks) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(blocks->take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) { blocks->give_back(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const HandleAllocator<U>& other) const {
        return blocks == other.blocks;
    }

    // An owning reference, because destroying a frame may drop the last reference to its pool
    // before the frame's own block is given back; the list must outlive that step.
    std::shared_ptr<FramePool::HandleBlocks> blocks;
};

}  // namespace

FramePool::FramePool() : handle_blocks_(std::make_shared<HandleBlocks>()) {
    buffers_.lock()->reserve(kReservedEntries);
}

std::shared_ptr<FramePool> FramePool::create() {
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<FramePool>(new FramePool());
}

FramePool::Buffer FramePool::take(std::size_t n) {
    auto buffers = buffers_.lock();
    Buffer taken;
    bool found = false;
    for (std::size_t i = 0; i < buffers->size(); ++i) {
        if ((*buffers)[i].capacity() >= n) {
            taken = std::move((*buffers)[i]);
            // The last entry fills the gap, so removal shifts nothing but changes the order. With
            // capacities 100, 400, 200 and n = 300, the 400 is taken and 100, 200 remain.
            if (i + 1 != buffers->size()) {
                (*buffers)[i] = std::move(buffers->back());
            }
            buffers->pop_back();
            found = true;
            break;
        }
    }
    // Nothing was large enough: one buffer is used up and regrown instead of adding another, so
    // after a rise in picture size the small ones are gradually replaced.
    if (!found && !buffers->empty()) {
        taken = std::move(buffers->back());
        buffers->pop_back();
    }
    // Grow to exactly n (no geometric slack), then resize: the bytes already
    // held stay, only the growth is zero-filled.
    if (taken.capacity() < n) {
        taken.reserve(n);
    }
    taken.resize(n);
    return taken;
}

void FramePool::give_back(Buffer buffer) {
    // A buffer without memory would only occupy one of the kMaxBuffers places.
    if (buffer.capacity() == 0) {
        return;
    }
    auto buffers = buffers_.lock();
    if (buffers->size() >= kMaxBuffers) {
        return;  // freed when `buffer` goes out of scope, after the unlock
    }
    buffers->push_back(std::move(buffer));
}

std::vector<std::size_t> FramePool::capacities() {
    auto buffers = buffers_.lock();
    std::vector<std::size_t> out;
    out.reserve(buffers->size());
    for (const auto& b : *buffers) {
        out.push_back(b.capacity());
    }
    return out;
}

PooledFrame::PooledFrame(FramePool::Buffer pixels, std::shared_ptr<FramePool> pool)
    : pixels_(std::move(pixels)), pool_(std::move(pool)) {}

PooledFrame::~PooledFrame() {
    if (pool_) {
        pool_->give_back(std::move(pixels_));
    }
}

std::shared_ptr<PooledFrame> PooledFrame::wrap(FramePool::Buffer pixels, std::shared_ptr<FramePool> pool) {
    if (!pool) return std::make_shared<PooledFrame>(std::move(pixels), nullptr);
    // The allocator copies the reference to the blocks before `pool` is moved into the frame on
    // the next line.
    HandleAllocator<PooledFrame> allocator(pool->handle_blocks());
    return std::allocate_shared<PooledFrame>(allocator, std::move(pixels), std::move(pool));
}

}  // namespace kest
