/*
 * Checks what a LatestFrameProvider hands out while its slot is still empty and after the slot has
 * been given a newer frame. The second test takes its buffers from a FramePool, so the pool's list
 * of capacities shows whether a payload still holds its frame.
 */
#include "scrcpy/video/latest_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kest {
namespace {

std::shared_ptr<PooledFrame> solid_frame(const std::shared_ptr<FramePool>& pool, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t value) {
    // Four bytes per pixel. Making the width a size_t first keeps the product out of 32-bit
    // arithmetic; 3 x 2 asks for 24 bytes.
    auto buffer = pool->take(std::size_t{width} * height * 4);
    std::fill(buffer.begin(), buffer.end(), value);
    return PooledFrame::wrap(std::move(buffer), pool);
}

TEST(LatestFrameProvider, HandsOutOneTransparentBlackPixelBeforeTheFirstFrame) {
    LatestFrameProvider provider(std::make_shared<LatestFrameSlot>());
    auto payload = provider.get_payload();
    const auto view = payload.view;
    EXPECT_EQ(view.width, 1u);
    EXPECT_EQ(view.height, 1u);
    ASSERT_EQ(view.bytes.size(), 4u);
    EXPECT_TRUE(std::all_of(view.bytes.begin(), view.bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(LatestFrameProvider, PayloadKeepsItsFrameAfterTheSlotMovesOn) {
    auto pool = FramePool::create();
    auto slot = std::make_shared<LatestFrameSlot>();
    LatestFrameProvider provider(slot);

    *slot->lock() = LatestFrame{solid_frame(pool, 3, 2, 0xAB), 3, 2};
    auto payload = provider.get_payload();
    *slot->lock() = LatestFrame{solid_frame(pool, 3, 2, 0xCD), 3, 2};

    // The first frame is still on loan: not back in the pool, bytes intact.
    EXPECT_TRUE(pool->capacities().empty());
    const auto view = payload.view;
    EXPECT_EQ(view.width, 3u);
    EXPECT_EQ(view.height, 2u);
    ASSERT_EQ(view.bytes.size(), 3u * 2 * 4);
    EXPECT_TRUE(std::all_of(view.bytes.begin(), view.bytes.end(), [](std::uint8_t b) { return b == 0xAB; }));

    // The slot already holds the 0xCD frame, so keep_alive is the last owner of the 0xAB one.
    // Exactly one buffer comes back, and the view must not be read after this.
    payload.keep_alive.reset();
    EXPECT_EQ(pool->capacities().size(), 1u);
}

}  // namespace
}  // namespace kest
