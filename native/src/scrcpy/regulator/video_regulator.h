#pragma once

// Local stand-in until the frame-delivery side lands: records what is submitted.

#include "scrcpy/video/frame_pool.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kest {

class VideoRegulator {
public:
    struct Submitted {
        std::uint32_t width;
        std::uint32_t height;
        std::shared_ptr<PooledFrame> frame;
        std::int64_t pts;
        std::int64_t receive_time;
    };

    void submit(std::uint32_t width, std::uint32_t height, std::shared_ptr<PooledFrame> frame, std::int64_t pts,
                std::int64_t receive_time) {
        submitted.push_back({width, height, std::move(frame), pts, receive_time});
    }

    std::vector<Submitted> submitted;
};

}  // namespace kest
