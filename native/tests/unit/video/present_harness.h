#pragma once

// The state the decode loop keeps around the presenter, in one place, so
// that tests can present frames and look at what was delivered.

#include "scrcpy/regulator/video_regulator.h"
#include "scrcpy/video/frame_sink.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kest::test {

class PresentHarness {
public:
    PresentHarness()
        : dims_(make_video_dims()),
          first_frame_(std::make_shared<std::atomic<bool>>(false)),
          pool_(FramePool::create()) {}

    FrameSink sink(std::shared_ptr<GpuSurfaceSink> gpu = nullptr, bool bgra = false, bool hardware = false,
                   std::int64_t pts = 0, std::int64_t receive_time = 0) {
        return FrameSink{std::move(gpu), counter_, dims_, first_frame_, pool_, bgra, hardware, regulator_, pts,
                         receive_time};
    }

    struct Delivered {
        std::uint32_t width;
        std::uint32_t height;
        std::shared_ptr<PooledFrame> frame;
        std::int64_t pts;
        std::int64_t receive_time;
    };

    std::vector<Delivered> delivered() const {
        std::vector<Delivered> out;
        for (const auto& s : regulator_.submitted) out.push_back({s.width, s.height, s.frame, s.pts, s.receive_time});
        return out;
    }

    // Lets go of every delivered frame, so their buffers go back to the pool.
    void release_delivered() { regulator_.submitted.clear(); }

    std::uint64_t counter() const { return counter_; }
    const SharedVideoDims& dims() const { return dims_; }
    bool first_frame_set() const { return first_frame_->load(); }
    const std::shared_ptr<FramePool>& pool() const { return pool_; }

private:
    std::uint64_t counter_ = 0;
    SharedVideoDims dims_;
    FirstFrameFlag first_frame_;
    std::shared_ptr<FramePool> pool_;
    VideoRegulator regulator_;
};

}  // namespace kest::test
