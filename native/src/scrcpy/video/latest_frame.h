#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/shared.h"
#include "platform/flutter_texture.h"
#include "scrcpy/video/frame_pool.h"

namespace kest {

// The newest delivered frame: width * height * 4 bytes of RGBA.
struct LatestFrame {
    std::shared_ptr<PooledFrame> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Written by frame delivery, read by the texture's pixel source. Empty until
// the first delivery; its mutex is held only to swap or copy the reference.
using LatestFrameSlot = Mutexed<std::optional<LatestFrame>>;
using LatestFrameSlotHandle = std::shared_ptr<LatestFrameSlot>;

// What one pixel-buffer request receives: a reference to the latest frame,
// or, before the first frame, one transparent black pixel. A value: handing
// one out allocates nothing.
class LatestFramePixels {
public:
    static LatestFramePixels placeholder() { return LatestFramePixels(nullptr, 1, 1); }
    static LatestFramePixels of(const LatestFrame& frame) {
        return LatestFramePixels(frame.pixels, frame.width, frame.height);
    }

    platform::PixelView get() const;
    // The view with the reference that keeps its bytes alive, for the texture layer.
    platform::PixelPayload payload() const { return {get(), frame_}; }

private:
    LatestFramePixels(std::shared_ptr<PooledFrame> frame, std::uint32_t width, std::uint32_t height)
        : frame_(std::move(frame)), width_(width), height_(height) {}

    std::shared_ptr<PooledFrame> frame_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// The texture's pixel source over a LatestFrameSlot.
class LatestFrameProvider final : public platform::PixelSource {
public:
    explicit LatestFrameProvider(LatestFrameSlotHandle slot) : slot_(std::move(slot)) {}

    // The latest frame's pixels, or the placeholder, as the texture layer takes them.
    platform::PixelPayload get_payload() override;

    const LatestFrameSlotHandle& slot() const { return slot_; }

private:
    LatestFrameSlotHandle slot_;
};

}  // namespace kest
