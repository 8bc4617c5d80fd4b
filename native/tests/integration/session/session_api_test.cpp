// Sessions through the C interface, against a fake device server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/api_ids.h"
#include "support/codec_streams.h"
#include "support/engine_fakes.h"
#include "support/fake_device_server.h"
#include "support/fake_host.h"
#include "support/process_counts.h"
#include "support/temp_path.h"

namespace kest::test {
namespace {

using namespace api;
using kest::testing::EngineFakes;

// Replies are compared as raw bytes. The leading 0x00 marks success and the byte after it is the
// boolean, so a call that worked and answered "no" is 0x00 0x00, while an error reply starts with
// 0x01.
const Bytes kTrue{0x00, 0x01};
const Bytes kFalse{0x00, 0x00};
// A call without a result replies with the success byte alone.
const Bytes kUnit{0x00};

// Returns the reply undecoded, so a test can compare all of it or check just byte 0 for success.
// The default engine handle suits sessions without video; the failed-connect test passes 0
// together with video to provoke an error.
Bytes connect(const std::string& id, const FakeDeviceServer& server, bool video, bool audio, bool control,
              std::int64_t engine_handle = 42) {
    return FakeHost::call_sync(kConnect, Request()
                                             .string(id)
                                             .i64(engine_handle)
                                             .string("127.0.0.1")
                                             .u16(server.port())
                                             .boolean(video)
                                             .boolean(audio)
                                             .boolean(control));
}

Bytes call(api::FuncId id, const Request& request) { return FakeHost::call_sync(id, request); }
Request with_id(const std::string& id) { return Request().string(id); }

// SetUp installs the fake host before each test body, so it is in place for the first call a test
// makes.
class SessionApi : public ::testing::Test {
protected:
    void SetUp() override { FakeHost::install(); }
};

TEST_F(SessionApi, ControlOnlySessionAnswersEveryCallAndCloses) {
    auto server = FakeDeviceServer::start({Script().handshake()});
    // After the success byte come eight 0xFF bytes, which is -1 as a 64-bit two's complement
    // integer.
    EXPECT_EQ(connect("ctl", *server, false, false, true), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
        << "no video: texture id -1";
    EXPECT_EQ(call(kHasSession, with_id("ctl")), kTrue);
    EXPECT_EQ(call(kHasFirstFrame, with_id("ctl")), kFalse);
    EXPECT_EQ(call(kGetDimensions, with_id("ctl")), (Bytes{0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(call(kSetVolume, with_id("ctl").f32(1.5f)), kUnit) << "no audio: nothing to set, still success";

    // The five control calls from here on write to one socket in call order, and the byte sequence
    // expected below depends on that order.
    EXPECT_EQ(call(kSendKeycode, with_id("ctl").u8(1).i32(4).i32(0).i32(0)), kTrue);
    EXPECT_EQ(call(kResizeDisplay, with_id("ctl").u16(1080).u16(2400).boolean(false)), kTrue);
    EXPECT_EQ(call(kSendText, with_id("ctl").string("")), kTrue);
    // An empty raw message still reports true but adds no bytes, which is why the expected data
    // has no entry for it.
    EXPECT_EQ(call(kSendRaw, with_id("ctl").byte_list(Bytes{})), kTrue);
    EXPECT_EQ(call(kResetVideo, with_id("ctl")), kTrue);
    // Integers go out big-endian: 1080 is 0x04 0x38 and 2400 is 0x09 0x60. The resize contributes
    // its five bytes plus a trailing 0x11, the same byte that the explicit video reset sends at
    // the end. In total 14 + 6 + 5 + 1 = 26 bytes.
    const Bytes expected{0x00, 0x01, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,  // keycode
                         0x12, 0x04, 0x38, 0x09, 0x60, 0x11,                // resize + reset
                         0x01, 0, 0, 0, 0,                                  // empty text
                         0x11};                                             // reset video
    auto device = server->connection(0);
    // The bytes cross a real socket, so the test waits for the full count first; comparing
    // straight away could see just a prefix. ASSERT stops the test before a null device is
    // dereferenced.
    ASSERT_TRUE(device && device->wait_received(expected.size()));
    EXPECT_EQ(device->received(), expected);

    EXPECT_EQ(call(kClose, with_id("ctl")), kUnit);
    EXPECT_EQ(call(kHasSession, with_id("ctl")), kFalse);
    EXPECT_TRUE(device->wait_peer_closed());
    // Once closed, the id is unknown, and sending answers with an error that names it instead of a
    // plain false.
    EXPECT_EQ(call(kSendKeycode, with_id("ctl").u8(0).i32(4).i32(0).i32(0)),
              error_reply("No active Kest Scrcpy session with id 'ctl'"));
}

TEST_F(SessionApi, RecordingStartsAndStopsOnARunningSession) {
    // Audio only: AAC is recordable without video.
    auto server = FakeDeviceServer::start({Script().handshake().stream_header(0x00616163), Script()});
    ASSERT_EQ(connect("rec", *server, false, true, true)[0], 0x00);
    const std::string path = test::unique_temp_path("kest-session-api.mp4").string();
    EXPECT_EQ(call(kStartRecording, with_id("rec").string(path)), kTrue);
    EXPECT_EQ(call(kStopRecording, with_id("rec")), kTrue);
    EXPECT_EQ(call(kStopRecording, with_id("rec")), kFalse);
    const Bytes bad_start = call(kStartRecording, with_id("rec").string(path + ".no-such-container"));
    EXPECT_EQ(bad_start[0], 0x01) << "an error reply";
    EXPECT_EQ(call(kClose, with_id("rec")), kUnit);
    std::filesystem::remove(path);
}

TEST_F(SessionApi, ConnectWithTheSameIdReplacesAndShutsDownTheEarlierSession) {
    auto first = FakeDeviceServer::start({Script().handshake()});
    auto second = FakeDeviceServer::start({Script().handshake()});
    ASSERT_EQ(connect("same", *first, false, false, true)[0], 0x00);
    // Taken before the second connect, so that the closing of this particular connection can be
    // observed afterwards.
    auto first_device = first->connection(0);
    ASSERT_TRUE(first_device);
    ASSERT_EQ(connect("same", *second, false, false, true)[0], 0x00);
    EXPECT_TRUE(first_device->wait_peer_closed()) << "the replaced session's control socket is closed";
    EXPECT_EQ(call(kSendRaw, with_id("same").byte_list(Bytes{0x42})), kTrue);
    auto second_device = second->connection(0);
    ASSERT_TRUE(second_device && second_device->wait_received(1));
    // Exact equality shows that the byte sent under the shared id reached the replacement session,
    // with nothing else before it.
    EXPECT_EQ(second_device->received(), Bytes{0x42});
    EXPECT_EQ(call(kClose, with_id("same")), kUnit);
}

TEST_F(SessionApi, FailedConnectLeavesTheEarlierSessionRegisteredAndRunning) {
    auto good = FakeDeviceServer::start({Script().handshake()});
    ASSERT_EQ(connect("keep", *good, false, false, true)[0], 0x00);
    auto bad = FakeDeviceServer::start({Script().handshake()});
    // Video needs an engine handle above 0, so this connect fails although its server is ready to
    // complete the handshake.
    EXPECT_EQ(connect("keep", *bad, true, false, false, 0), error_reply("Invalid engine_handle: 0 (must be > 0)"));
    EXPECT_EQ(call(kHasSession, with_id("keep")), kTrue);
    // Being registered is not enough: the byte has to arrive at the first server, which proves the
    // old control socket is still open.
    EXPECT_EQ(call(kSendRaw, with_id("keep").byte_list(Bytes{0x07})), kTrue);
    auto device = good->connection(0);
    ASSERT_TRUE(device && device->wait_received(1));
    EXPECT_EQ(call(kClose, with_id("keep")), kUnit);
}

// Handshake, H.264 with a size header and a few frames of the solid clip,
// then silent and open.
Script video_device() {
    static const auto units = load_access_units("h264_solid.h264", StreamCodec::H264);
    Script script;
    script.handshake().stream_header(0x68323634).size_header(320, 240);
    for (std::size_t i = 0; i < units.size(); ++i) script.classic_packet(i * 33333, false, i == 0, units[i]).pause(33ms);
    return script;
}

// Raw PCM, a second of 20 ms packets at their pace, then silent and open.
Script audio_device() {
    const Bytes pcm(960 * 2 * 2, 0x10);
    Script script;
    script.stream_header(0x00726177);
    for (std::uint64_t i = 0; i < 50; ++i) script.audio_packet(i * 20000, false, pcm).pause(20ms);
    return script;
}

// Video, audio (on the system's sound server) and control.
std::unique_ptr<FakeDeviceServer> connect_full_session(const std::string& id) {
    auto server = FakeDeviceServer::start({video_device(), audio_device(), Script()});
    const Bytes reply = connect(id, *server, true, true, true, EngineFakes::kEngineHandle);
    EXPECT_EQ(reply.at(0), 0x00) << id;
    return server;
}

TEST_F(SessionApi, EightSessionsClosedAtOnceEachReturnAndLeaveNothingBehind) {
    auto& fakes = EngineFakes::get();
    fakes.reset();
    // What lives for the whole process (the fake engine's main thread) is
    // started by a first session, before the counts are taken.
    {
        auto server = connect_full_session("warm-up");
        EXPECT_EQ(call(kClose, with_id("warm-up")), kUnit);
        fakes.wait_main_idle(20000);
    }
    const auto before = process_counts();
    if (!before) std::printf("thread and descriptor counts skipped: %s\n", process_counts_unavailable_reason().c_str());

    std::vector<std::unique_ptr<FakeDeviceServer>> servers;
    for (int i = 0; i < 8; ++i) servers.push_back(connect_full_session("at-once-" + std::to_string(i)));
    for (int i = 0; i < 8; ++i) {
        const std::string id = "at-once-" + std::to_string(i);
        EXPECT_TRUE(EngineFakes::wait_until([&] { return call(kHasFirstFrame, with_id(id)) == kTrue; })) << id;
    }

    std::vector<std::chrono::steady_clock::duration> took(8);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (int i = 0; i < 8; ++i) {
        closers.emplace_back([&, i] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(call(kClose, with_id("at-once-" + std::to_string(i))), kUnit);
            took[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now() - start;
        });
    }
    while (ready.load() < 8) std::this_thread::yield();
    go.store(true);
    for (auto& closer : closers) closer.join();
    for (int i = 0; i < 8; ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took[static_cast<std::size_t>(i)]);
        std::printf("[ close ] through the interface #%d: %lld ms\n", i, static_cast<long long>(ms.count()));
        EXPECT_LT(ms, 5s) << "a close that does not return is the fault; the bound is far lower";
        EXPECT_EQ(call(kHasSession, with_id("at-once-" + std::to_string(i))), kFalse);
    }

    fakes.wait_main_idle(20000);
    servers.clear();
    if (before) {
        EXPECT_TRUE(wait_counts_back(*before)) << "threads or descriptors left behind";
    }
    fakes.reset();
}

}  // namespace
}  // namespace kest::test
