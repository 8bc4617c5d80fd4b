#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "scrcpy/media_types.h"
#include "scrcpy/video/frame_pool.h"
#include "scrcpy/video/latest_frame.h"
#include "scrcpy/video/texture_registration.h"

namespace kest {

// Width in the upper 32 bits, height in the lower: the last size delivered.
inline std::uint64_t video_size_key(std::uint32_t width, std::uint32_t height) {
    return (static_cast<std::uint64_t>(width) << 32) | height;
}

// Puts a frame into the texture's slot, brings VideoDims (when the size
// differs from the last delivered one) and the first-frame flag up to date,
// and tells the texture, when there is one, that a frame is available.
void deliver_frame_to_texture(std::uint32_t width, std::uint32_t height, std::shared_ptr<PooledFrame> frame,
                              LatestFrameSlot& slot, TextureHandle* texture, const std::shared_ptr<VideoDims>& dims,
                              const FirstFrameFlag& first_frame, std::atomic<std::uint64_t>& last_size);

}  // namespace kest
