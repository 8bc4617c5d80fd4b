#pragma once

// Local stand-in until the demuxer's shared media types land; only what the
// video decoding side uses.

#include "core/shared.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kest {

struct VideoDims {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using SharedVideoDims = SharedMutexed<VideoDims>;

using FirstFrameFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace kest
