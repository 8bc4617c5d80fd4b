/*
 * Turns the newest frame in the shared slot into a payload that holds its own reference, so a
 * later delivery cannot free pixels still being read.
 */
#include "scrcpy/video/latest_frame.h"

namespace kest {

platform::PixelView LatestFramePixels::get() const {
    if (!frame_) return {std::span<const std::uint8_t>(placeholder_bytes_), width_, height_};
    return {frame_->pixels(), width_, height_};
}

std::unique_ptr<platform::PixelPayload> LatestFrameProvider::get_payload() {
    auto slot = slot_->lock();
    if (slot->has_value()) return std::make_unique<LatestFramePixels>(LatestFramePixels::of(**slot));
    return std::make_unique<LatestFramePixels>(LatestFramePixels::placeholder());
}

}  // namespace kest
