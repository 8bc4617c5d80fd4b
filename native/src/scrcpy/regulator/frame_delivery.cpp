#include "scrcpy/regulator/frame_delivery.h"

#include "logging/log.h"

namespace kest {

void deliver_frame_to_texture(std::uint32_t width, std::uint32_t height, std::shared_ptr<PooledFrame> frame,
                              LatestFrameSlot& slot, TextureHandle* texture, const std::shared_ptr<VideoDims>& dims,
                              const FirstFrameFlag& first_frame, std::atomic<std::uint64_t>& last_size) {
    {
        // Replacing the frame may hand the previous buffer back to its pool,
        // under this lock: the pool's mutex is the only one taken inside it.
        auto latest = slot.lock();
        *latest = LatestFrame{std::move(frame), width, height};
    }

    const std::uint64_t size = video_size_key(width, height);
    if (last_size.load() != size) {
        last_size.store(size);
        auto video_size = dims->lock();
        *video_size = Dimensions{width, height};
        log_info(log_target::kRegulator, "Video dimensions updated: {}x{}", width, height);
    }

    if (!first_frame->load()) {
        first_frame->store(true);
        log_info(log_target::kRegulator, "First frame successfully delivered to Flutter texture ({}x{})", width,
                 height);
    }

    if (texture) texture->mark_frame_available();
}

}  // namespace kest
