/*
 * Connects real sessions over loopback to a scripted device and checks what callers, the log and
 * the device each see. Scripts are matched to sockets in the order the session opens them: video,
 * audio, control, leaving out those not enabled, with the handshake on the first. Most tests
 * connect, act, shut down or stop, and then look at the bytes received and the messages logged.
 * Messages are compared as text, so rewording a log line or an error in the session breaks these
 * tests.
 */
#include "scrcpy/session/scrcpy_session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_device_server.h"
#include "support/log_capture.h"
#include "support/temp_path.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeDeviceServer;
using test::LogCapture;
using test::Script;

// Appears in the expected texts as the "[dev-1]" prefix, so changing it means changing those too.
constexpr const char* kId = "dev-1";

// The handle only has to be above zero to be accepted; the test for a refused handle overwrites it
// with 0.
SessionOptions options_for(const FakeDeviceServer& server, bool video, bool audio, bool control) {
    SessionOptions options;
    options.session_id = kId;
    options.engine_handle = 42;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.video = video;
    options.audio = audio;
    options.control = control;
    options.connect_budget = 3s;
    return options;
}

// Keeps the lines logged under one tag, in order, so that output from other parts doesn't disturb
// an exact comparison or a count.
std::vector<std::string> session_messages(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines("Kest-Session")) out.push_back(line.message);
    return out;
}

// Only makes up a path. Tests that expect no file rely on nothing being there yet, and tests that
// record remove the file themselves.
std::string temp_path(const std::string& name) {
    return test::unique_temp_path("kest-session-" + name).string();
}

// Connecting with everything off succeeds without touching the network, so the server needs no
// script. The whole list of messages is compared, which also proves that nothing further was
// logged.
TEST(ScrcpySession, NoStreamEnabledOpensNothing) {
    LogCapture logs;
    auto server = FakeDeviceServer::start({});
    auto session = ScrcpySession::connect(options_for(*server, false, false, false));
    ASSERT_TRUE(session) << session.error().debug();
    EXPECT_EQ(session->texture_id(), -1);
    EXPECT_FALSE(session->video());
    EXPECT_FALSE(session->audio());
    // False without an error: there is no control channel to take the message.
    EXPECT_EQ(session->send_control(Bytes{1}).value(), false);
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_EQ(session_messages(logs),
              std::vector<std::string>{fmt::format(
                  "Connecting session 'dev-1' to 127.0.0.1:{} (video=false, audio=false, control=false)",
                  server->port())});
}

// With control as the only socket, the handshake arrives there, and the "Connected control socket"
// line, logged when another socket came first, must be absent.
TEST(ScrcpySession, ControlOnlyTakesTheHandshakeAndWritesMessagesInOrder) {
    LogCapture logs;
    auto server = FakeDeviceServer::start({Script().handshake(0x00)});
    auto session = ScrcpySession::connect(options_for(*server, false, false, true));
    ASSERT_TRUE(session) << session.error().debug();
    EXPECT_TRUE(logs.contains("[dev-1] Verified 1-byte handshake (0x00) on control stream on attempt 1"));
    EXPECT_FALSE(logs.contains("[dev-1] Connected control socket"));

    EXPECT_EQ(session->send_control(Bytes{0x04, 0x01}).value(), true);
    // An empty message is accepted but adds no bytes, so the device receives 2 + 0 + 1 = 3 in all.
    EXPECT_EQ(session->send_control(Bytes{}).value(), true);
    EXPECT_EQ(session->send_control(Bytes{0x11}).value(), true);
    auto device = server->connection(0);
    // The bytes arrive on another thread, so the test waits for the full count before comparing
    // them.
    ASSERT_TRUE(device && device->wait_received(3));
    EXPECT_EQ(device->received(), (Bytes{0x04, 0x01, 0x11}));

    session->shutdown();
    // After a shutdown a message is turned down with false, not with an error.
    EXPECT_EQ(session->send_control(Bytes{0x04, 0x00}).value(), false);
    EXPECT_TRUE(device->wait_peer_closed());
    session->shutdown();  // finds nothing left to stop
}

// Any first byte passes as the handshake, not just 0x00; 0xAB also shows that the log uses
// upper-case hex digits.
TEST(ScrcpySession, HandshakeByteIsLoggedInHex) {
    LogCapture logs;
    auto server = FakeDeviceServer::start({Script().handshake(0xAB)});
    auto session = ScrcpySession::connect(options_for(*server, false, false, true));
    ASSERT_TRUE(session) << session.error().debug();
    EXPECT_TRUE(logs.contains("[dev-1] Verified 1-byte handshake (0xAB) on control stream on attempt 1"));
}

TEST(ScrcpySession, AudioThatCannotStartLeavesASessionWithoutAudio) {
    LogCapture logs;
    // The audio socket takes the handshake, then reports its stream disabled.
    auto server = FakeDeviceServer::start({Script().handshake().stream_header(0), Script()});
    auto session = ScrcpySession::connect(options_for(*server, false, true, true));
    ASSERT_TRUE(session) << session.error().debug();
    EXPECT_FALSE(session->audio());
    const auto messages = session_messages(logs);
    EXPECT_TRUE(logs.contains("[dev-1] Verified 1-byte handshake (0x00) on audio stream on attempt 1"));
    EXPECT_TRUE(logs.contains("[dev-1] Connected control socket"));
    EXPECT_TRUE(logs.contains("[dev-1] Starting audio player..."));
    // The reason in the parentheses is left open; only the text around it is fixed.
    const auto warn = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("[dev-1] Audio stream initialization failed (") &&
               m.ends_with("); continuing with video stream only");
    });
    EXPECT_NE(warn, messages.end());
    // The control socket must survive the failed audio start.
    EXPECT_EQ(session->send_control(Bytes{0x11}).value(), true);
}

// The device sends a handshake and no stream header, so the refusal has to come without waiting
// for one. Both connections must exist, which shows that the handle is checked after connecting,
// and both must be closed although no session object was returned to close them.
TEST(ScrcpySession, RefusedEngineHandleFailsAfterConnectingAndClosesEverySocket) {
    auto server = FakeDeviceServer::start({Script().handshake(), Script()});
    auto options = options_for(*server, true, false, true);
    options.engine_handle = 0;
    auto session = ScrcpySession::connect(options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().debug(), "Invalid engine_handle: 0 (must be > 0)");
    for (std::size_t i = 0; i < 2; ++i) {
        auto device = server->connection(i);
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->wait_peer_closed()) << "connection " << i;
    }
}

TEST(ScrcpySession, RecordingWithNothingToRecordIsRefused) {
    LogCapture logs;
    auto server = FakeDeviceServer::start({Script().handshake()});
    auto session = ScrcpySession::connect(options_for(*server, false, false, true));
    ASSERT_TRUE(session) << session.error().debug();
    const std::string path = temp_path("plain.mp4");

    auto started = session->start_recording(path);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().debug(), "Nothing to record: the session has neither video nor audio");
    // Logged before the refusal, so the line appears even for a start that fails, and it names a
    // video codec although the session has no video.
    EXPECT_TRUE(logs.contains("[dev-1] Starting desktop recording to '" + path +
                              "' (video_codec=0x68323634, 0x0, audio_codec=None)"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(session->stop_recording());
    // Closing first makes the check for received bytes final: once the peer has closed, nothing
    // more can arrive.
    session->shutdown();
    auto device = server->connection(0);
    ASSERT_TRUE(device && device->wait_peer_closed());
    EXPECT_TRUE(device->received().empty()) << "no reset-video message for a refused start";
}

// An AAC audio stream is recordable on its own; `control` adds the control socket.
std::vector<Script> audio_only_device(bool control) {
    // Audio is the first socket and takes the handshake; the control script, when added, becomes
    // connection 1 and sends nothing.
    std::vector<Script> scripts{Script().handshake().stream_header(codec_id::kAac)};
    if (control) scripts.push_back(Script());
    return scripts;
}

TEST(ScrcpySession, RecordingStartSendsOneResetVideoAndStopAnswersWhetherOneRan) {
    LogCapture logs;
    auto server = FakeDeviceServer::start(audio_only_device(true));
    auto session = ScrcpySession::connect(options_for(*server, false, true, true));
    ASSERT_TRUE(session) << session.error().debug();
    const std::string path = temp_path("audio.mp4");

    auto started = session->start_recording(path);
    ASSERT_TRUE(started) << started.error().debug();
    // Success carries a bool of its own, so both the result and its value are checked.
    EXPECT_TRUE(*started);
    EXPECT_TRUE(logs.contains(fmt::format("[dev-1] Starting desktop recording to '{}' (video_codec=0x68323634, "
                                          "0x0, audio_codec=Some({}))",
                                          path, codec_id::kAac)));
    auto device = server->connection(1);
    ASSERT_TRUE(device && device->wait_received(1));
    EXPECT_EQ(device->received(), Bytes{0x11}) << "one reset-video message";

    EXPECT_TRUE(session->stop_recording());
    // The second stop finds no recording and answers false, yet it logs the same line, hence the
    // count of 2 below.
    EXPECT_FALSE(session->stop_recording());
    const auto messages = session_messages(logs);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "[dev-1] Stopping desktop recording"), 2);
    std::filesystem::remove(path);
}

TEST(ScrcpySession, FailedRecordingStartKeepsTheActiveOne) {
    auto server = FakeDeviceServer::start(audio_only_device(false));
    auto session = ScrcpySession::connect(options_for(*server, false, true, false));
    ASSERT_TRUE(session) << session.error().debug();
    const std::string path = temp_path("kept.mp4");
    // value_or(false) treats an error and a plain false alike, as a start that did not happen.
    ASSERT_TRUE(session->start_recording(path).value_or(false));
    // The name holds a directory that nobody created, so the file can't be opened.
    auto failed = session->start_recording(temp_path("no-such-dir/x.mp4"));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(session->stop_recording()) << "the first recording was still active";
    std::filesystem::remove(path);
}

TEST(ScrcpySession, RecordingWithoutControlChannelStillStartsAndAStoppedSessionRefusesOne) {
    auto server = FakeDeviceServer::start(audio_only_device(false));
    auto session = ScrcpySession::connect(options_for(*server, false, true, false));
    ASSERT_TRUE(session) << session.error().debug();
    const std::string path = temp_path("nocontrol.mp4");
    // Without a control socket no reset-video message can be sent, and the start must succeed all
    // the same.
    EXPECT_TRUE(session->start_recording(path).value_or(false));
    session->shutdown();
    EXPECT_FALSE(session->stop_recording()) << "shutdown finalised the recording";
    // Removed before the second start, so that the last check can tell whether the refused start
    // created the file again.
    std::filesystem::remove(path);

    auto refused = session->start_recording(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "Cannot start a recording: session 'dev-1' is stopped");
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kest
