#include "scrcpy/video/latest_frame.h"

#include <array>

namespace kest {

namespace {

constexpr std::array<std::uint8_t, 4> kTransparentBlackPixel{};

}  // namespace

platform::PixelPayload latest_frame_payload(const std::optional<LatestFrame>& latest) {
    if (!latest || !latest->pixels) return {{std::span<const std::uint8_t>(kTransparentBlackPixel), 1, 1}, nullptr};
    return {{latest->pixels->pixels(), latest->width, latest->height}, latest->pixels};
}

platform::PixelPayload LatestFrameProvider::get_payload() {
    // A copy of the reference, under the lock; nothing is allocated.
    return latest_frame_payload(*slot_->lock());
}

}  // namespace kest
