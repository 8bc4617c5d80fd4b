/*
 * Checks what delivering one frame does to the state around it: the latest-frame slot, the shared
 * video dimensions, the first-frame flag, the last size seen and the buffer pool. The fixture owns
 * all of these and passes them to every delivery, so each test can run several deliveries in a row
 * and look at what carried over. No texture is attached; a null one is passed.
 */
#include "scrcpy/regulator/frame_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace kest {
namespace {

// The regulator's lines as "level: message".
std::vector<std::string> regulator_lines(const test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines("Kest-Regulator")) lines.push_back(line.level + ": " + line.message);
    return lines;
}

struct DeliveryFixture : ::testing::Test {
    void deliver(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0) {
        // Four bytes per pixel. The fill value lets a test tell which frame the slot holds.
        auto buffer = pool->take(std::size_t{width} * height * 4);
        std::fill(buffer.begin(), buffer.end(), value);
        deliver_frame_to_texture(width, height, PooledFrame::wrap(std::move(buffer), pool), *slot, nullptr, dims,
                                 first_frame, last_size);
    }
    // Returns a copy, so the lock is held only for this expression.
    Dimensions dims_now() { return *dims->lock(); }

    std::shared_ptr<FramePool> pool = FramePool::create();
    LatestFrameSlotHandle slot = std::make_shared<LatestFrameSlot>();
    std::shared_ptr<VideoDims> dims = make_video_dims();
    FirstFrameFlag first_frame = make_first_frame_flag();
    // Carried from one delivery to the next; from 0, the first size delivered is expected to count
    // as a change.
    std::atomic<std::uint64_t> last_size{0};
};

TEST_F(DeliveryFixture, LogsDimensionsOncePerChangeAndTheFirstFrameOnce) {
    struct Step {
        std::uint32_t width, height;
        std::vector<std::string> lines;
    };
    // Going back to 1080x2400 in the last step logs again, because only the size just before
    // matters, not whether it was seen earlier.
    const Step steps[] = {
        {1080, 2400,
          {"info: Video dimensions updated: 1080x2400",
          "info: First frame successfully delivered to Flutter texture (1080x2400)"}},
        {1080, 2400, {}},
        {2400, 1080, {"info: Video dimensions updated: 2400x1080"}},
        {2400, 1080, {}},
        {1080, 2400, {"info: Video dimensions updated: 1080x2400"}},
    };
    for (const auto& step : steps) {
        // A fresh capture per step, so the lines compared below come from this delivery alone.
        test::LogCapture log;
        deliver(step.width, step.height);
        EXPECT_EQ(regulator_lines(log), step.lines)
            << step.width << "x" << step.height;
        EXPECT_EQ(dims_now().width, step.width);
        EXPECT_EQ(dims_now().height, step.height);
        EXPECT_TRUE(first_frame->load());
        // The guard ends with the loop body, before the next step delivers into the slot.
        auto latest = slot->lock();
        ASSERT_TRUE(latest->has_value());
        EXPECT_EQ((*latest)->width, step.width);
        EXPECT_EQ((*latest)->height, step.height);
    }
}

TEST_F(DeliveryFixture, ComparesWithItsOwnLastSizeNotWithVideoDims) {
    deliver(640, 480);
    // Someone else (a new session header) writes the dims meanwhile.
    *dims->lock() = Dimensions{0, 0};
    deliver(640, 480);
    // The size equals the previous delivery's, so the foreign 0x0 stays; only the change to
    // 800x600 writes the dimensions again.
    EXPECT_EQ(dims_now().width, 0u);
    deliver(800, 600);
    EXPECT_EQ(dims_now().width, 800u);
    EXPECT_EQ(dims_now().height, 600u);
}

TEST_F(DeliveryFixture, ReplacedFrameReturnsToThePool) {
    deliver(8, 8, 1);
    // The only buffer is still held by the slot, so the second delivery cannot reuse it.
    EXPECT_TRUE(pool->capacities().empty());
    deliver(8, 8, 2);
    // Replacing frame 1 returned its 8 * 8 * 4 = 256 bytes, while frame 2 stays in the slot.
    EXPECT_EQ(pool->capacities(), std::vector<std::size_t>{8 * 8 * 4});
    auto latest = slot->lock();
    EXPECT_EQ((*latest)->pixels->pixels()[0], 2);
}

TEST_F(DeliveryFixture, FlagAlreadySetLogsNoFirstFrameLine) {
    first_frame->store(true);
    test::LogCapture log;
    deliver(2, 2);
    EXPECT_EQ(regulator_lines(log), std::vector<std::string>{"info: Video dimensions updated: 2x2"});
}

TEST(VideoSizeKey, PutsWidthAboveHeight) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Keeping the
    // halves apart makes a rotation a different key.
    EXPECT_EQ(video_size_key(1080, 2400), (std::uint64_t{1080} << 32) | 2400);
    EXPECT_NE(video_size_key(1080, 2400), video_size_key(2400, 1080));
}

}  // namespace
}  // namespace kest
