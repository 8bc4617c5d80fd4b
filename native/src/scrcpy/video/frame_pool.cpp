/*
 * Lends out pixel buffers and takes them back, so that memory is reused between frames. take()
 * hands a buffer over by move, PooledFrame owns it while the image is in use, and the destructor
 * of PooledFrame returns it through give_back(). The buffer list is touched only under its lock,
 * so frames may be released on any thread.
 */
#include "scrcpy/video/frame_pool.h"

#include <utility>

namespace kest {

FramePool::FramePool() { buffers_.lock()->reserve(kReservedEntries); }

std::shared_ptr<FramePool> FramePool::create() {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<FramePool>(new FramePool());
}

FramePool::Buffer FramePool::take(std::size_t n) {
    auto buffers = buffers_.lock();
    Buffer taken;
    bool found = false;
    for (std::size_t i = 0; i < buffers->size(); ++i) {
        if ((*buffers)[i].capacity() >= n) {
            taken = std::move((*buffers)[i]);
            // The last entry fills the gap, so removal shifts nothing; the test avoids moving an
            // entry onto itself.
            if (i + 1 != buffers->size()) {
                (*buffers)[i] = std::move(buffers->back());
            }
            buffers->pop_back();
            found = true;
            break;
        }
    }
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
    // A buffer without storage would only take up a place in the list.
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
    // The frame's own reference keeps the pool alive until the buffer is back.
    if (pool_) {
        pool_->give_back(std::move(pixels_));
    }
}

std::shared_ptr<PooledFrame> PooledFrame::wrap(FramePool::Buffer pixels, std::shared_ptr<FramePool> pool) {
    return std::make_shared<PooledFrame>(std::move(pixels), std::move(pool));
}

}  // namespace kest
