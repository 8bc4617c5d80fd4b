#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/shared.h"

namespace kest {

// Width and height of a session's video, 0 x 0 until known.
struct VideoSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using VideoDims = std::shared_ptr<Mutexed<VideoSize>>;

// Set once the first frame has reached the texture; never cleared.
using FirstFrameFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace kest
