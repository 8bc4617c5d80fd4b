// The receiver end to end: a fake device server streams a real H.264 clip,
// the fake engine and engine-context plugin stand in for the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loop_fixture.h"
#include "scrcpy/recorder/recorder_slot.h"
#include "scrcpy/video/scrcpy_video_receiver.h"
#include "support/engine_fakes.h"
#include "support/fake_device_server.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using testing::EngineFakes;
using test::Script;

constexpr std::uint64_t kFrameInterval = 33333;

// Owns what surrounds a receiver: the captured log, the fake device and the recorder slot. The
// engine fake is a single shared instance, so it is reset both before and after each test to keep
// calls and textures from leaking into the next one.
class VideoReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { fakes().reset(); }
    void TearDown() override {
        // The device goes first, then work already queued for the main thread gets to run, and
        // only then is the fake reset. Resetting earlier would let a late unregister count towards
        // the next test.
        server_.reset();
        fakes().wait_main_idle(20000);
        fakes().reset();
    }

    static EngineFakes& fakes() { return EngineFakes::get(); }

    // The device's side of the video socket; the library's side is returned.
    platform::TcpStream serve(Script script) {
        // The server is kept in the fixture so that device_connection() can examine the same
        // connection after the library's side has been handed to a receiver.
        server_ = test::FakeDeviceServer::start({std::move(script)});
        return server_->connect();
    }

    std::shared_ptr<test::ConnectionRecord> device_connection() const { return server_->connection(0); }

    bool video_logged(const std::string& message) const {
        for (const auto& line : logs_.lines("Kest-Video")) {
            if (line.message == message) return true;
        }
        return false;
    }

    // Returns an empty string when the loop has not logged its exit. The tests' ends_with checks
    // fail on that, while their checks against a zero frame count would pass.
    std::string exit_line() const {
        for (const auto& line : logs_.lines("Kest-Video")) {
            if (line.message.starts_with("Video loop exited.")) return line.message;
        }
        return {};
    }

    // Seeing the unregister call is not enough: the main thread must also go idle before texture
    // counts are read. The count is a lower bound, so a test that needs an exact number checks it
    // separately.
    bool wait_unregistered(std::int64_t count) {
        return EngineFakes::wait_until([&] { return fakes().count(FAKE_ENGINE_CALL_UNREGISTER) >= count; }) &&
               fakes().wait_main_idle(20000);
    }

    test::LogCapture logs_;
    std::unique_ptr<test::FakeDeviceServer> server_;
    RecorderSlot recorder_ = make_recorder_slot();
};

// The solid clip after the stream header, with or without the size header.
Script solid_clip_script(bool size_header) {
    // The size header also decides the packet layout: with it the units go out as classic packets,
    // without it in the session layout. In both, only unit 0 is flagged key, and unit 3 carries
    // pts 99999.
    Script script;
    script.stream_header(codec_id::kH264);
    if (size_header) {
        script.size_header(320, 240);
    } else {
        // Late enough not to be taken for a size header.
        script.pause(400ms);
    }
    const auto units = test::clip("h264_solid.h264", test::StreamCodec::H264);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (size_header) {
            script.classic_packet(i * kFrameInterval, false, i == 0, units[i]);
        } else {
            script.session_layout_packet(i * kFrameInterval, false, i == 0, units[i]);
        }
        script.pause(30ms);
    }
    return script;  // then silent and open, as a device between frames
}

class VideoReceiverStream : public VideoReceiverTest, public ::testing::WithParamInterface<bool> {};

// Follows one receiver from registration through the first frame to release, once with a size
// header and once without. The order matters: the dimensions are read before waiting for a frame,
// and the release is checked only after stop().
TEST_P(VideoReceiverStream, FirstFrameReachesTheTextureAndStopReleasesItOnTheMainThread) {
    const bool size_header = GetParam();
    auto started = ScrcpyVideoReceiver::start(EngineFakes::kEngineHandle, serve(solid_clip_script(size_header)),
                                              recorder_);
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    ScrcpyVideoReceiver& receiver = *started;

    const std::int64_t id = receiver.texture_id();
    EXPECT_GT(id, 0);
    EXPECT_EQ(receiver.codec_id(), codec_id::kH264);
    EXPECT_EQ(fakes().texture_count(), 1);
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_REGISTER), fakes().main_thread_id());
    EXPECT_TRUE(video_logged(fmt::format("ScrcpyVideoReceiver::start with engine_handle: {}", EngineFakes::kEngineHandle)));
    EXPECT_TRUE(video_logged(fmt::format("Successfully registered texture_id: {}", id)));
    if (size_header) {
        EXPECT_EQ(*receiver.dims()->lock(), (Dimensions{320, 240}));
        EXPECT_TRUE(video_logged("Dimensions initialized from session header: 320x240"));
    } else {
        // With no size header the dimensions begin at zero. The same field is expected to hold
        // 320x240 once a frame has been decoded.
        EXPECT_EQ(*receiver.dims()->lock(), (Dimensions{0, 0}));
        for (const auto& line : logs_.lines("Kest-Video")) {
            EXPECT_EQ(line.message.rfind("Dimensions initialized", 0), std::string::npos);
        }
    }

    EXPECT_TRUE(logs_.wait_for_message("Video decode thread started", 20s));
    ASSERT_TRUE(EngineFakes::wait_until([&] { return receiver.first_frame()->load(); }));
    // The frame reaches the texture separately from the flag being set, so it gets its own wait.
    // Reading last_frame straight after the flag could be too early.
    ASSERT_TRUE(EngineFakes::wait_until([&] { return fakes().last_frame(id).width == 320; }));
    const auto frame = fakes().last_frame(id);
    EXPECT_EQ(frame.height, 240u);
    // Four bytes per pixel with no row padding: 320 * 240 * 4 = 307200.
    EXPECT_EQ(frame.bytes.size(), std::size_t{320} * 240 * 4);
    EXPECT_TRUE(test::is_solid_colour(frame.bytes));
    EXPECT_EQ(*receiver.dims()->lock(), (Dimensions{320, 240}));

    receiver.stop();
    // Read without waiting, so this relies on stop() returning only after the loop has logged its
    // exit.
    const std::string exit = exit_line();
    EXPECT_TRUE(exit.ends_with(", running=false")) << exit;
    EXPECT_FALSE(exit.starts_with("Video loop exited. Total frames decoded: 0,")) << exit;
    ASSERT_TRUE(wait_unregistered(1));
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_UNREGISTER), fakes().main_thread_id());
    EXPECT_EQ(fakes().texture_count(), 0);
    EXPECT_TRUE(device_connection()->wait_peer_closed());

    // Nothing is left to stop or release a second time.
    receiver.stop();
    EXPECT_TRUE(fakes().wait_main_idle(20000));
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_UNREGISTER), 1);
    EXPECT_EQ(receiver.texture_id(), id);
    EXPECT_TRUE(receiver.first_frame()->load());
}

INSTANTIATE_TEST_SUITE_P(SizeHeader, VideoReceiverStream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithSizeHeader") : std::string("WithoutSizeHeader");
                         });

class VideoReceiverEngineHandle : public VideoReceiverTest, public ::testing::WithParamInterface<std::int64_t> {};

// The socket is already connected when the handle is checked, so a refusal still has to close it.
// No log line, registration or main-thread post may happen on the way.
TEST_P(VideoReceiverEngineHandle, NonPositiveHandleIsRefusedBeforeAnythingHappens) {
    const std::int64_t handle = GetParam();
    const auto posts_before = fakes().accepted_posts();
    auto started = ScrcpyVideoReceiver::start(handle, serve(Script().stream_header(codec_id::kH264)), recorder_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().debug(), fmt::format("Invalid engine_handle: {} (must be > 0)", handle));
    EXPECT_TRUE(logs_.lines("Kest-Video").empty());
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_REGISTER), 0);
    EXPECT_EQ(fakes().accepted_posts(), posts_before);
    EXPECT_TRUE(device_connection()->wait_peer_closed());
    // The receiver let go of its slot reference.
    EXPECT_EQ(recorder_.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Handles, VideoReceiverEngineHandle, ::testing::Values(0, -5),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                             // Test names may not contain a minus sign, so -5 is spelled out.
                             return info.param == 0 ? std::string("Zero") : std::string("MinusFive");
                         });

// This handle gets past the range check and fails at registration instead, which is why the error
// names InvalidHandle and not the "must be > 0" text.
TEST_F(VideoReceiverTest, RegistrationFailureClosesTheSocket) {
    auto started = ScrcpyVideoReceiver::start(EngineFakes::kUnknownHandle,
                                              serve(Script().stream_header(codec_id::kH264)), recorder_);
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().debug().find("InvalidHandle"), std::string::npos) << started.error().debug();
    EXPECT_EQ(fakes().texture_count(), 0);
    EXPECT_TRUE(device_connection()->wait_peer_closed());
    EXPECT_EQ(recorder_.use_count(), 1);
}

// The texture is registered before the demuxer starts, so a demuxer failure has to undo it. One
// register call followed by an unregister on the main thread shows that it does.
TEST_F(VideoReceiverTest, DemuxerStartFailureReleasesTheTextureOnTheMainThread) {
    // The device reports the video stream disabled.
    auto started =
        ScrcpyVideoReceiver::start(EngineFakes::kEngineHandle, serve(Script().stream_header(0)), recorder_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(fakes().count(FAKE_ENGINE_CALL_REGISTER), 1);
    ASSERT_TRUE(wait_unregistered(1));
    EXPECT_EQ(fakes().last_thread(FAKE_ENGINE_CALL_UNREGISTER), fakes().main_thread_id());
    EXPECT_EQ(fakes().texture_count(), 0);
    EXPECT_TRUE(device_connection()->wait_peer_closed());
    EXPECT_EQ(recorder_.use_count(), 1);
    for (const auto& line : logs_.lines("Kest-Video")) {
        // rfind with position 0 matches only at the start of the line, so npos means the line does
        // not begin with this text.
        EXPECT_EQ(line.message.rfind("Video decode thread started", 0), std::string::npos);
    }
}

TEST_F(VideoReceiverTest, DeviceClosingTheStreamEndsTheLoopWithRunningTrue) {
    Script script = solid_clip_script(true);
    script.close();
    auto started = ScrcpyVideoReceiver::start(EngineFakes::kEngineHandle, serve(std::move(script)), recorder_);
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    // Here the loop ends by itself on its own thread, so the exit line has to be waited for,
    // unlike after stop().
    ASSERT_TRUE(logs_.wait_for([](const test::LogLine& line) {
        return line.target == "Kest-Video" && line.message.rfind("Video loop exited.", 0) == 0;
    }, 20s));
    const std::string exit = exit_line();
    EXPECT_TRUE(started->first_frame()->load());
    // Nobody cleared the running flag: the end of the stream finished the loop, and that is how
    // the exit line tells the two endings apart.
    EXPECT_TRUE(exit.ends_with(", running=true")) << exit;
    EXPECT_FALSE(exit.starts_with("Video loop exited. Total frames decoded: 0,")) << exit;
    // The loop is already over, yet the texture is still registered until stop() releases it.
    started->stop();
    EXPECT_TRUE(wait_unregistered(1));
}

}  // namespace
}  // namespace kest
