#include "scrcpy/video/latest_frame.h"

#include <array>

namespace kest {

namespace {

// The placeholder's pixel: it lives for good, so it needs no reference.
constexpr std::array<std::uint8_t, 4> kTransparentBlackPixel{};

}  // namespace

platform::PixelView LatestFramePixels::get() const {
    if (!frame_) return {std::span<const std::uint8_t>(kTransparentBlackPixel), 1, 1};
    return {frame_->pixels(), width_, height_};
}

platform::PixelPayload LatestFrameProvider::get_payload() {
    // A copy of the reference, under the lock; nothing is allocated.
    auto slot = slot_->lock();
    if (slot->has_value() && (*slot)->pixels) return LatestFramePixels::of(**slot).payload();
    return LatestFramePixels::placeholder().payload();
}

}  // namespace kest
