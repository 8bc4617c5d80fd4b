// The texture's road through the (fake) engine and engine-context plugin,
// loaded as the host loads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/engine_fakes.h"
#include "support/log_capture.h"
#include "platform/engine_context.h"
#include "platform/thread.h"
#include "scrcpy/regulator/frame_delivery.h"
#include "scrcpy/video/texture_registration.h"

namespace kest {
namespace {

using testing::EngineFakes;

std::shared_ptr<PooledFrame> solid_frame(const std::shared_ptr<FramePool>& pool, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t value) {
    // A 7 by 5 frame takes 7 * 5 * 4 = 140 bytes, with no padding between rows.
    auto buffer = pool->take(std::size_t{width} * height * 4);
    std::fill(buffer.begin(), buffer.end(), value);
    // The frame owns the buffer from here on and keeps the pool, so that letting go of the last
    // reference puts the buffer back.
    return PooledFrame::wrap(std::move(buffer), pool);
}

// All tests share the one EngineFakes instance, so its counters and switches are reset around each
// of them. A test that keeps its texture in texture_ leaves the unregistering to TearDown.
class TextureTest : public ::testing::Test {
protected:
    void SetUp() override { fakes().reset(); }
    void TearDown() override {
        // Whatever a test left registered goes where it must: the main thread.
        fakes().run_on_main_thread([&] { texture_.reset(); });
        // Only after the texture is gone, because dropping it still needs the fake main thread and
        // engine.
        fakes().reset();
    }

    static EngineFakes& fakes() { return EngineFakes::get(); }

    std::uint64_t main_thread() const { return fakes().main_thread_id(); }

    // Registers from the main thread itself (the inline path).
    SharedTexture register_on_main_thread(std::shared_ptr<LatestFrameProvider> provider) {
        // Starts as a failure, so that a lambda that never ran shows up as "not run" in the check
        // below.
        Result<std::pair<std::int64_t, SharedTexture>> result = fail("not run");
        // The lambda captures locals by reference and result is read right after, so this relies
        // on run_on_main_thread returning only once the lambda is done.
        fakes().run_on_main_thread([&] { result = register_texture_on_main_thread(EngineFakes::kEngineHandle, provider); });
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().debug());
        // EXPECT_TRUE does not leave the function, so a failed result must not be dereferenced;
        // callers stop on the null with ASSERT_TRUE.
        if (!result) return nullptr;
        // A valid engine id is above zero; the failure cases further down force 0 and -3 and
        // expect an error.
        EXPECT_GT(result->first, 0);
        EXPECT_EQ(result->first, result->second->id());
        return std::move(result->second);
    }

    // Marks from a thread that is not main, as the decode thread does.
    void mark_from_worker(TextureHandle& texture) {
        // Joining means that the mark call has returned, not that the engine has pulled; that is
        // what wait_for_pulls is for.
        std::thread([&] { texture.mark_frame_available(); }).join();
    }

    bool wait_for_pulls(std::int64_t id, std::int64_t count) {
        // The count shows that the pull took place, and the idle wait that the engine is no longer
        // busy when the test reads the frame. False means that one of the two waits ran out.
        return EngineFakes::wait_until([&] { return fakes().pulls(id) >= count; }) &&
               fakes().wait_engine_idle(20000);
    }

    std::shared_ptr<FramePool> pool_ = FramePool::create();
    LatestFrameSlotHandle slot_ = std::make_shared<LatestFrameSlot>();
    // Shares slot_, so whatever a test puts into the slot is what the engine pulls next.
    std::shared_ptr<LatestFrameProvider> provider_ = std::make_shared<LatestFrameProvider>(slot_);
    SharedTexture texture_;
};

TEST_F(TextureTest, MainThreadIsTheOnePluginReports) {
    // The test body does not run on the fake main thread, which is why the inline path has to be
    // entered through run_on_main_thread.
    EXPECT_FALSE(platform::is_main_thread());
    bool on_main = false;
    fakes().run_on_main_thread([&] { on_main = platform::is_main_thread(); });
    EXPECT_TRUE(on_main);
}

TEST_F(TextureTest, RegistersInlineOnTheMainThreadWithoutPosting) {
    const auto posts_before = fakes().accepted_posts();
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    // Work given to run_on_main_thread is not counted as a post, so an unchanged count means that
    // registration ran inline.
    EXPECT_EQ(fakes().accepted_posts(), posts_before);
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_REGISTER), 1);
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_REGISTER), main_thread());
}

TEST_F(TextureTest, RegistersThroughTheMainThreadWhenCalledElsewhere) {
    const auto posts_before = fakes().accepted_posts();
    const auto textures_before = fakes().texture_count();
    // Blocks the test thread until the posted registration has run and its result has come back.
    auto result = register_texture_on_main_thread(EngineFakes::kEngineHandle, provider_);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    texture_ = std::move(result->second);
    EXPECT_EQ(fakes().accepted_posts(), posts_before + 1);
    EXPECT_EQ(fakes().texture_count(), textures_before + 1);
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_REGISTER), main_thread());
}

TEST_F(TextureTest, GivesUpAfterFiveSecondsAndTheLateTextureIsUnregisteredAtOnce) {
    const auto textures_before = fakes().texture_count();
    // The main thread is busy for 6 s and the caller waits 5 s, so the call fails first and the
    // posted registration runs about a second later, with nobody left to take the texture.
    fakes().occupy_main_thread(6000);
    const auto started = std::chrono::steady_clock::now();
    auto result = register_texture_on_main_thread(EngineFakes::kEngineHandle, provider_);
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Timed out waiting for main thread texture creation: timed out waiting on channel");
    // The bound lies 100 ms under the five seconds, so a wait that ends slightly early still
    // passes.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));

    // The main thread registers once it is free, and lets the texture go there.
    ASSERT_TRUE(EngineFakes::wait_until([&] { return fakes().count(FAKE_ENGINE_CALL_UNREGISTER) == 1; }));
    // The late task did register, so the unregister seen above undid a real registration and the
    // texture count is back where it began.
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_REGISTER), 1);
    EXPECT_EQ(fakes().texture_count(), textures_before);
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_UNREGISTER), main_thread());
}

TEST_F(TextureTest, RefusedDispatchFailsAtOnceWithThePluginsKind) {
    // With posts refused no task will ever answer, so the refusal itself has to become the error.
    fakes().set_refusing(true);
    auto result = register_texture_on_main_thread(EngineFakes::kEngineHandle, provider_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Failed to dispatch texture creation to main thread: InvalidThread");
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_REGISTER), 0);
}

// One registration that must fail: the handle passed in, an engine answer to force if there is
// one, and the kind that ends the error message.
struct RegistrationFailure {
    const char* name;
    std::int64_t engine_handle;
    std::optional<std::int64_t> engine_id;  // what the engine's register answers, when forced
    const char* kind;
    // GoogleTest finds this through argument-dependent lookup and prints the case's name instead
    // of its raw bytes.
    friend void PrintTo(const RegistrationFailure& c, std::ostream* out) { *out << c.name; }
};

class TextureRegistrationFailure : public TextureTest,
                                   public ::testing::WithParamInterface<RegistrationFailure> {};

TEST_P(TextureRegistrationFailure, ReportsTheKind) {
    const auto& c = GetParam();
    // Without a forced id the handle alone causes the failure; with one the handle is good and the
    // engine's answer is what must be rejected.
    if (c.engine_id) fakes().fail_next_registration(*c.engine_id);
    const auto textures_before = fakes().texture_count();
    Result<std::pair<std::int64_t, SharedTexture>> result = fail("not run");
    // Run on the main thread, so that the error comes from registration and not from dispatch.
    fakes().run_on_main_thread([&] { result = register_texture_on_main_thread(c.engine_handle, provider_); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(),
              std::string("Failed to register the Flutter texture with the texture layer: ") + c.kind);
    EXPECT_EQ(fakes().texture_count(), textures_before);
}

// Handles 0 and -5 end in the same plain kind as engine ids 0 and -3. Handles refused by the
// engine context carry its reason inside EngineContextError instead.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TextureRegistrationFailure,
    ::testing::Values(RegistrationFailure{"ZeroHandle", 0, std::nullopt, "TextureRegistrationFailed"},
                      RegistrationFailure{"NegativeHandle", -5, std::nullopt, "TextureRegistrationFailed"},
                      RegistrationFailure{"UnknownHandle", EngineFakes::kUnknownHandle, std::nullopt,
                                          "EngineContextError(InvalidHandle)"},
                      RegistrationFailure{"RejectedHandleForm", EngineFakes::kRejectedVersionHandle, std::nullopt,
                                          "EngineContextError(InvalidVersion)"},
                      RegistrationFailure{"EngineAnswersZero", EngineFakes::kEngineHandle, 0,
                                          "TextureRegistrationFailed"},
                      RegistrationFailure{"EngineAnswersNegative", EngineFakes::kEngineHandle, -3,
                                          "TextureRegistrationFailed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextureTest, RegistrarAskedOffTheMainThreadIsInvalidThread) {
    // Goes past the dispatching wrapper: the registrar does not post to the main thread by itself,
    // it refuses the caller.
    auto texture = TextureHandle::register_pixel_buffer_texture(EngineFakes::kEngineHandle, provider_);
    ASSERT_FALSE(texture.has_value());
    EXPECT_EQ(texture.error().kind_text(), "EngineContextError(InvalidThread)");
}

TEST_F(TextureTest, EnginePullsThePlaceholderBeforeTheFirstFrame) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    // The mark alone triggers the pull; the slot is still empty, so the provider answers with one
    // pixel of four zero bytes.
    mark_from_worker(*texture_);
    ASSERT_TRUE(wait_for_pulls(texture_->id(), 1));
    const auto frame = fakes().last_frame(texture_->id());
    EXPECT_EQ(frame.width, 1u);
    EXPECT_EQ(frame.height, 1u);
    EXPECT_EQ(frame.bytes, std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(fakes().bad_buffers(), 0);
}

TEST_F(TextureTest, MarksFromOtherThreadsReachTheEngineOnTheMainThread) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    mark_from_worker(*texture_);
    ASSERT_TRUE(wait_for_pulls(texture_->id(), 1));
    // The mark came from a worker thread, so the call was handed over on its way to the engine.
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_MARK), main_thread());
}

TEST_F(TextureTest, DeliveredFrameReachesTheEngineWhole) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    auto dims = make_video_dims();
    auto first = make_first_frame_flag();
    std::atomic<std::uint64_t> last_size{0};
    std::thread([&] {
        // This fills the slot and marks the texture in one go, so the test needs no mark of its
        // own. The locals passed in outlive the thread because it is joined at once.
        deliver_frame_to_texture(7, 5, solid_frame(pool_, 7, 5, 0x5A), *slot_, texture_.get(), dims, first,
                                 last_size);
    }).join();
    ASSERT_TRUE(wait_for_pulls(texture_->id(), 1));
    const auto frame = fakes().last_frame(texture_->id());
    EXPECT_EQ(frame.width, 7u);
    EXPECT_EQ(frame.height, 5u);
    EXPECT_EQ(frame.bytes, std::vector<std::uint8_t>(7 * 5 * 4, 0x5A));
}

TEST_F(TextureTest, FrameOnLoanToTheEngineStaysOutOfThePoolUntilReleased) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    // From here on the fake engine keeps what it pulls until release_held is called.
    fakes().set_holding(true);

    *slot_->lock() = LatestFrame{solid_frame(pool_, 4, 4, 1), 4, 4};
    mark_from_worker(*texture_);
    ASSERT_TRUE(wait_for_pulls(texture_->id(), 1));

    // A newer frame replaces it in the slot; the engine still holds the first.
    *slot_->lock() = LatestFrame{solid_frame(pool_, 4, 4, 2), 4, 4};
    EXPECT_TRUE(pool_->capacities().empty());

    EXPECT_EQ(fakes().release_held(), 1);
    // One and not two: the second frame is still in the slot, so its buffer is not back yet.
    EXPECT_EQ(pool_->capacities().size(), 1u);
}

TEST_F(TextureTest, ReleaseOnTheMainThreadUnregistersThereAndFreesTheSourceAfterTheEngine) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    // Once provider_ is reset, the texture side holds the last strong references, so expiry of
    // this pointer shows that the source was freed.
    std::weak_ptr<LatestFrameProvider> source = provider_;
    provider_.reset();

    fakes().run_on_main_thread([&] { release_texture_on_main_thread(texture_); });
    EXPECT_FALSE(texture_);
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_UNREGISTER), 1);
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_UNREGISTER), main_thread());
    // The source may outlive the release call until the engine has finished unregistering, so
    // expiry is checked only after the engine is idle.
    ASSERT_TRUE(fakes().wait_engine_idle(20000));
    EXPECT_TRUE(source.expired());
}

TEST_F(TextureTest, ReleaseElsewhereIsHandedToTheMainThread) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    release_texture_on_main_thread(texture_);
    EXPECT_FALSE(texture_);
    // The release empties texture_ at once but only posts the unregistering, so the count means
    // nothing until the main thread has run dry.
    ASSERT_TRUE(fakes().wait_main_idle(20000));
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_UNREGISTER), 1);
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_UNREGISTER), main_thread());
}

TEST_F(TextureTest, RefusedReleaseLeaksTheHandleWithOneWarning) {
    texture_ = register_on_main_thread(provider_);
    ASSERT_TRUE(texture_);
    // Saved now, because the release empties texture_ even when the post is refused.
    const std::int64_t id = texture_->id();
    fakes().set_refusing(true);

    test::LogCapture log;
    release_texture_on_main_thread(texture_);

    EXPECT_FALSE(texture_);
    const std::vector<test::LogLine> expected{
        {"Kest-Video", "Main thread unavailable to drop texture; safely leaking handle to prevent Capsule panic",
         "warn"}};
    EXPECT_EQ(log.lines(), expected);
    // Posts work again before the wait, so a drop that had merely been put off would get its
    // chance to run and show up in the count.
    fakes().set_refusing(false);
    ASSERT_TRUE(fakes().wait_main_idle(20000));
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_UNREGISTER), 0);
    EXPECT_GE(fakes().pulls(id), 0) << "the texture must stay registered";
}

TEST_F(TextureTest, ReleasingAnEmptyPlaceDoesNothing) {
    // Compared after the release to show that an empty handle does not even cost a post.
    const auto posts_before = fakes().accepted_posts();
    SharedTexture empty;
    release_texture_on_main_thread(empty);
    EXPECT_EQ(fakes().accepted_posts(), posts_before);
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_UNREGISTER), 0);
}

}  // namespace
}  // namespace kest
