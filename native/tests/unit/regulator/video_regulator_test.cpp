/*
 * Checks how submitted frames reach the latest-frame slot with and without a delay, and the
 * arithmetic behind the timing. With no delay a frame is delivered inside submit; with one, the
 * first frame still is, while later frames wait in a bounded queue for the pacing thread. The
 * tests mark each frame with a byte value and read it back from the slot, polling where another
 * thread delivers. Those with a texture use a fake engine to follow each frame to the pull and the
 * texture to its unregistration on the main thread.
 */
#include "scrcpy/regulator/video_regulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "support/engine_fakes.h"

namespace kest {
namespace {

using testing::EngineFakes;

struct RegulatorFixture : ::testing::Test {
    // The buffer comes from the pool and goes back there once the frame is let go, which tests use
    // to see whether a frame was dropped.
    std::shared_ptr<PooledFrame> frame(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
        auto buffer = pool->take(std::size_t{width} * height * 4);
        std::fill(buffer.begin(), buffer.end(), value);
        return PooledFrame::wrap(std::move(buffer), pool);
    }

    // Seconds and nanoseconds together form the delay; bound limits how many frames may wait in
    // the queue.
    std::unique_ptr<VideoRegulator> start(std::uint64_t seconds, std::uint32_t nanoseconds, std::size_t bound = 8,
                                          SharedTexture texture = nullptr) {
        return VideoRegulator::start(seconds, nanoseconds, true, bound, slot, std::move(texture), dims, first_frame);
    }

    // The first byte of the slot's frame, or -1 while it is empty.
    int slot_value() {
        auto latest = slot->lock();
        return latest->has_value() ? (*latest)->pixels->pixels()[0] : -1;
    }

    std::shared_ptr<FramePool> pool = FramePool::create();
    LatestFrameSlotHandle slot = std::make_shared<LatestFrameSlot>();
    std::shared_ptr<VideoDims> dims = make_video_dims();
    FirstFrameFlag first_frame = make_first_frame_flag();
};

TEST_F(RegulatorFixture, WithoutDelayEveryFrameIsDeliveredBeforeSubmitReturns) {
    auto regulator = start(0, 0);
    for (std::uint8_t value = 1; value <= 3; ++value) {
        regulator->submit(4, 2, frame(4, 2, value), 1000 * value, 0);
        // Read without polling: submit must already have delivered.
        EXPECT_EQ(slot_value(), value);
    }
    EXPECT_TRUE(first_frame->load());
    EXPECT_EQ(dims->lock()->width, 4u);
}

TEST_F(RegulatorFixture, WithoutDelayStopTwiceChangesNothingAndLaterFramesStillArrive) {
    auto regulator = start(0, 0);
    regulator->stop();
    regulator->stop();
    // With no delay there is no queue to shut down, so a stopped regulator still delivers.
    regulator->submit(2, 2, frame(2, 2, 9), 0, 0);
    EXPECT_EQ(slot_value(), 9);
}

TEST_F(RegulatorFixture, PacedRegulatorDeliversTheFirstFrameAtOnceAndLaterOnesOnItsThread) {
    auto regulator = start(0, 20'000'000);  // 20 ms
    regulator->submit(2, 2, frame(2, 2, 1), 0, 0);
    // No polling here: despite the delay, the first frame is in the slot when submit returns.
    EXPECT_EQ(slot_value(), 1);
    regulator->submit(2, 2, frame(2, 2, 2), 10'000, 10'000);
    // Frame 2 is delivered by another thread about 20 ms later, so the test has to poll.
    EXPECT_TRUE(EngineFakes::wait_until([&] { return slot_value() == 2; }));
    regulator->stop();
    regulator->stop();
}

TEST_F(RegulatorFixture, StoppingDropsWhatWaitsAndLaterSubmissions) {
    auto regulator = start(30, 0);  // far ahead: nothing waiting is delivered before the stop
    regulator->submit(2, 2, frame(2, 2, 1), 0, 0);
    regulator->submit(2, 2, frame(2, 2, 2), 0, 0);
    regulator->stop();
    EXPECT_EQ(slot_value(), 1);
    // Frame 2 went back to the pool; frame 1 is still held by the slot.
    EXPECT_EQ(pool->capacities().size(), 1u);

    regulator->submit(2, 2, frame(2, 2, 4), 0, 0);
    EXPECT_EQ(slot_value(), 1);
    // Frame 4 took the returned buffer out of the pool and, being dropped, put it back, so the
    // count is 1 again.
    EXPECT_EQ(pool->capacities().size(), 1u);
}

TEST_F(RegulatorFixture, StopReleasesSubmittersWaitingForQueueSpace) {
    auto regulator = start(30, 0, 1);
    // Sent before the slot is held below, because the first frame is delivered on the submitting
    // thread and would block there.
    regulator->submit(2, 2, frame(2, 2, 1), 0, 0);
    std::thread submitter;
    std::thread stopper;
    {
        // Holding the slot stalls the pacing thread's deliveries, so the
        // queue of one fills and the submitter has to wait for space.
        auto held = slot->lock();
        submitter = std::thread([&] {
            // 38 frames against a queue of one, so the submitter cannot finish without waiting.
            for (std::uint8_t value = 2; value < 40; ++value) regulator->submit(2, 2, frame(2, 2, value), 0, 0);
        });
        // Time for the queue to fill before the stop begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopper = std::thread([&] { regulator->stop(); });
        // Lets stop() start while the slot is still held, so it meets a waiting submitter.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Joined only after the block has released the slot, so a delivery blocked on it can finish.
    stopper.join();
    submitter.join();  // a submitter left waiting would hang here
    SUCCEED();
}

struct OffsetCase {
    std::int64_t offset;
    std::uint32_t samples;
    std::int64_t presentation, receive;
    std::int64_t expected_offset;
    std::uint32_t expected_samples;
};

// With n earlier samples the newest weighs (32 - n) / 32, but not less than 1/32. After one
// sample, 4,000 and a new 8,000 give (4,000 + 248,000) / 32 = 7,875; after 31, 100 and 3,300 give
// 200. The sample itself is receive minus presentation.
TEST(ClockOffset, WeighsTheNewestSampleFromFullToOneThirtySecond) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // In the rows with kMax and kMin both the difference and the weighted sum exceed 64 bits, yet
    // the result has to stay at the limit. The row with -65 gives -2,015 / 32, which becomes -62,
    // not -63.
    const OffsetCase cases[] = {
        {0, 0, 1'000, 5'000, 4'000, 1},                 // first sample counts fully
        {4'000, 1, 0, 8'000, (4'000 + 31 * 8'000) / 32, 2},
        {100, 31, 0, 3'300, (31 * 100 + 3'300) / 32, 32},
        {100, 32, 0, 3'300, (31 * 100 + 3'300) / 32, 32},  // capped at 32 samples
        {0, 1, 0, -65, -31 * 65 / 32, 2},                  // truncated towards zero
        {0, 0, kMin, kMax, kMax, 1},                       // saturates instead of overflowing
        {kMax, 31, kMin, kMax, kMax, 32},
        {kMin, 31, kMax, kMin, kMin, 32},
    };
    for (const auto& c : cases) {
        // A copy, because update_clock_offset advances the count in place.
        std::uint32_t samples = c.samples;
        const std::int64_t offset = update_clock_offset(c.offset, samples, c.presentation, c.receive);
        EXPECT_EQ(samples, c.expected_samples);
        EXPECT_EQ(offset, c.expected_offset) << c.offset << " " << c.samples;
    }
}

TEST(PacingTarget, IsTheEarlierOfOwnTimeAndNowBehindTheDelay) {
    // Own time is 1,000 + 20,000 + 500 = 21,500, and now plus the delay is 25,000; the earlier one
    // wins.
    EXPECT_EQ(pacing_target(1'000, 20'000, 500, 5'000), 21'500);
    // Own time would be 1,020,000, so the target is held to 5,000 + 20,000. A frame thus waits no
    // longer than the delay, however far ahead its timestamp is.
    EXPECT_EQ(pacing_target(1'000'000, 20'000, 0, 5'000), 25'000);
    // The sum exceeds the 64-bit range; if it wrapped to a negative number, it would wrongly be
    // the earlier one.
    EXPECT_EQ(pacing_target(std::numeric_limits<std::int64_t>::max(), 20'000, 1, 0), 20'000);
}

// The fake engine is one shared instance, so it is reset before and after each test to keep call
// counts and frames from leaking between them.
class RegulatorWithTexture : public RegulatorFixture {
protected:
    void SetUp() override { EngineFakes::get().reset(); }
    void TearDown() override { EngineFakes::get().reset(); }

    // Registration has to run on the main thread. If it fails the result stays null, which the
    // tests assert on before going further.
    SharedTexture register_texture() {
        SharedTexture texture;
        auto provider = std::make_shared<LatestFrameProvider>(slot);
        EngineFakes::get().run_on_main_thread([&] {
            auto result = register_texture_on_main_thread(EngineFakes::kEngineHandle, provider);
            if (result) texture = std::move(result->second);
        });
        return texture;
    }
};

TEST_F(RegulatorWithTexture, EachDeliveryLetsTheEnginePullTheNewFrame) {
    auto& fakes = EngineFakes::get();
    SharedTexture texture = register_texture();
    ASSERT_TRUE(texture);
    const std::int64_t id = texture->id();
    auto regulator = start(0, 0, 8, texture);
    regulator->submit(3, 3, frame(3, 3, 0x11), 0, 0);
    // 3 * 3 pixels of 4 bytes make 36. The pull may come after submit returns, hence the polling.
    ASSERT_TRUE(EngineFakes::wait_until([&] { return fakes.last_frame(id).bytes.size() == 36; }));
    EXPECT_EQ(fakes.last_frame(id).bytes, std::vector<std::uint8_t>(36, 0x11));

    // Every holder lets go through the main thread; the last one unregisters.
    regulator.reset();
    // The regulator let go of its copy, but the test still holds the texture, so nothing is
    // unregistered yet.
    EXPECT_EQ(fakes.count(FAKE_ENGINE_CALL_UNREGISTER), 0);
    release_texture_on_main_thread(texture);
    ASSERT_TRUE(EngineFakes::wait_until([&] { return fakes.count(FAKE_ENGINE_CALL_UNREGISTER) == 1; }));
    EXPECT_EQ(fakes.last_thread(FAKE_ENGINE_CALL_UNREGISTER), fakes.main_thread_id());
}

TEST_F(RegulatorWithTexture, PacingThreadGivesItsTextureBackThroughTheMainThread) {
    auto& fakes = EngineFakes::get();
    SharedTexture texture = register_texture();
    ASSERT_TRUE(texture);
    // Watches the handle without keeping it alive; the test's own reference is moved into the
    // regulator next.
    std::weak_ptr<TextureHandle> watched = texture;
    auto regulator = start(0, 1'000'000, 8, std::move(texture));
    regulator->submit(2, 2, frame(2, 2, 1), 0, 0);
    // The second frame goes through the pacing thread, so that thread has been at work before the
    // regulator is destroyed.
    regulator->submit(2, 2, frame(2, 2, 2), 500, 500);
    ASSERT_TRUE(EngineFakes::wait_until([&] { return slot_value() == 2; }));
    regulator.reset();
    // Nobody calls the release function here, so expiry shows that the regulator gave up its
    // reference itself. The checks after it show that this led to one unregistration, on the main
    // thread.
    ASSERT_TRUE(EngineFakes::wait_until([&] { return watched.expired(); }));
    ASSERT_TRUE(EngineFakes::wait_until([&] { return fakes.count(FAKE_ENGINE_CALL_UNREGISTER) == 1; }));
    EXPECT_EQ(fakes.last_thread(FAKE_ENGINE_CALL_UNREGISTER), fakes.main_thread_id());
}

}  // namespace
}  // namespace kest
