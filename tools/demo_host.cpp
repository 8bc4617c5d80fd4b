// The demo host: a stand-in for the Flutter application that mirrors one
// simulated device. A scripted device server on loopback streams a real H.264
// clip, raw PCM audio and takes control messages; the fake Flutter engine and
// engine-context plugin play the host's side of the texture. The library is
// driven only through its C interface, as the host drives it.
//
// Usage: demo_host [recording-path]   (default: demo-recording.mp4)

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kest_lib_corvane.h"
#include "support/api_ids.h"
#include "support/codec_streams.h"
#include "support/engine_fakes.h"
#include "support/fake_device_server.h"
#include "support/fake_host.h"

namespace {

using namespace std::chrono_literals;
using kest::test::Bytes;
using kest::test::FakeHost;
using kest::test::ReplyReader;
using kest::test::Request;
using kest::test::Script;
using kest::testing::EngineFakes;

using namespace kest::test::api;

// Compared with the library's own value as the first step of run(); a mismatch ends the demo
// before the fake host is installed.
constexpr std::int32_t kExpectedHash = 416484192;
constexpr std::uint32_t kCodecH264 = 0x68323634;
constexpr std::uint32_t kCodecRaw = 0x00726177;
// Passed to connect and repeated in each later call, which is how those calls reach the same
// session.
constexpr const char* kSessionId = "demo-device";
// Timestamp step in microseconds. The script's real pause is 33 ms, so timestamps gain about a
// third of a millisecond per frame on the pauses.
constexpr std::uint64_t kFrameIntervalUs = 33'333;
constexpr int kClipRepeats = 4;
constexpr double kPi = 3.14159265358979323846;

// The video socket: handshake, stream and size headers, then the clip a few
// times over at about 30 frames per second.
Script video_script() {
    Script script;
    script.handshake(0x00).stream_header(kCodecH264).size_header(320, 240);
    const auto units = kest::test::load_access_units("h264_solid.h264", kest::test::StreamCodec::H264);
    std::uint64_t pts = 0;
    for (int round = 0; round < kClipRepeats; ++round) {
        // pts is declared outside both loops and is not reset per round, so timestamps keep rising
        // when the clip starts over: unit 0 has 0, unit 1 has 33333, and with N units round two
        // begins at N * 33333.
        for (std::size_t i = 0; i < units.size(); ++i, pts += kFrameIntervalUs) {
            script.classic_packet(pts, false, i == 0, units[i]);
            script.pause(33ms);
        }
    }
    return script;
}

// The audio socket: raw 16-bit stereo PCM at 48 kHz, a 440 Hz tone in 10 ms packets.
Script audio_script() {
    Script script;
    script.stream_header(kCodecRaw);
    // 480 frames at 48 kHz last 10 ms, the same as the pause after each packet; change one and the
    // other must follow. The 300 packets give 3 seconds of sound.
    constexpr int kFramesPerPacket = 480;
    std::uint64_t frame = 0;
    for (int packet = 0; packet < 300; ++packet) {
        Bytes payload;
        for (int i = 0; i < kFramesPerPacket; ++i, ++frame) {
            // frame runs on across packets, so the sine keeps its phase at packet borders;
            // restarting it at 0 would jump, as 480 frames hold 4.4 cycles. The peak of 8000 stays
            // well inside the 16-bit range.
            const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * kPi * 440.0 * frame / 48000.0));
            for (int channel = 0; channel < 2; ++channel) {
                // Low byte first, and the same sample for both channels, which makes 480 * 2 * 2 =
                // 1920 bytes per packet.
                payload.push_back(static_cast<std::uint8_t>(sample & 0xFF));
                payload.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
            }
        }
        // Multiplying before the integer division keeps the microseconds: 480 * 1000000 / 48000 is
        // 10000, while 480 / 48000 would be cut to 0.
        script.audio_packet(frame * 1'000'000 / 48'000, false, payload);
        script.pause(10ms);
    }
    return script;
}

// A reply begins with a status byte, 0x00 for success, with any payload after it. An empty reply
// counts as failure.
bool is_success(const Bytes& reply) { return !reply.empty() && reply[0] == 0x00; }

// Looks only at the status byte: 1 means an error text follows, shown as "?" if it cannot be read.
std::string describe(const Bytes& reply) {
    ReplyReader reader(reply);
    const auto action = reader.u8();
    if (action == 1) return "error: " + reader.string().value_or("?");
    return "ok";
}

// Always returns false, so run() can report a failed step and leave in one statement.
bool fail(const char* what, const Bytes& reply) {
    std::printf("demo: %s failed (%s)\n", what, describe(reply).c_str());
    return false;
}

// Runs the steps in a fixed order and returns false at the first required one that fails, since
// later steps build on it: the host before any call, the device before connect, a first frame
// before recording.
bool run(const std::string& recording_path) {
    const std::int32_t hash = kest_content_hash();
    std::printf("demo: content hash %d (%s)\n", hash, hash == kExpectedHash ? "matches" : "MISMATCH");
    if (hash != kExpectedHash) return false;
    FakeHost::install();
    auto& fakes = EngineFakes::get();

    {
        const Bytes reply = FakeHost::call_sync(kGreet, Request().string("World"));
        ReplyReader greeting(reply);
        (void)greeting.u8();
        std::printf("demo: greet -> %s\n", greeting.string().value_or("?").c_str());
    }
    const std::int64_t log_port = FakeHost::fresh_port();
    if (!FakeHost::open_log_stream(log_port, FakeHost::fresh_port())) {
        std::printf("demo: the log stream did not open\n");
        return false;
    }

    // The scripts are for video, audio and control, in that order; the control bytes are later
    // read from connection 2. The server must be up before connecting because the request carries
    // its port.
    auto device = kest::test::FakeDeviceServer::start({video_script(), audio_script(), Script()});
    std::printf("demo: simulated device listening on %s\n", device->address().c_str());

    const Bytes connected = FakeHost::call_sync(kConnect, Request()
                                                             .string(kSessionId)
                                                             .i64(EngineFakes::kEngineHandle)
                                                             .string("127.0.0.1")
                                                             .u16(device->port())
                                                             .boolean(true)
                                                             .boolean(true)
                                                             .boolean(true));
    if (!is_success(connected)) return fail("scrcpy_connect", connected);
    ReplyReader connect_reader(connected);
    (void)connect_reader.u8();
    const std::int64_t texture_id = connect_reader.i64().value_or(-1);
    std::printf("demo: connected, texture id %lld\n", static_cast<long long>(texture_id));

    // Asks again until the reply is success followed by true. An error reply does not end the wait
    // early; it simply counts as not yet, up to 10 seconds.
    const bool first_frame = EngineFakes::wait_until(
        [] { return FakeHost::call_sync(kHasFirstFrame, Request().string(kSessionId)) == Bytes{0x00, 0x01}; },
        10s);
    if (!first_frame) {
        std::printf("demo: no frame reached the texture\n");
        return false;
    }
    const Bytes dims_reply = FakeHost::call_sync(kGetDimensions, Request().string(kSessionId));
    ReplyReader dims(dims_reply);
    (void)dims.u8();
    // The fallback of two zeros keeps the indexing of size[0] and size[1] valid when the list
    // cannot be read.
    const auto size = dims.i32_list().value_or(std::vector<std::int32_t>{0, 0});
    // The library may report a frame before the engine has pulled its pixels. The result of this
    // wait is not checked, so the buffer may still be empty below.
    EngineFakes::wait_until([&] { return !fakes.last_frame(texture_id).bytes.empty(); }, 5s);
    const auto frame = fakes.last_frame(texture_id);
    std::printf("demo: first frame shown: %dx%d, engine pulled a %ux%u buffer", size[0], size[1], frame.width,
                frame.height);
    if (frame.bytes.size() >= 4) {
        // Offset of the middle pixel at four bytes each: for 320x240 it is (120 * 320 + 160) * 4 =
        // 154240.
        const std::size_t centre = (std::size_t{frame.height / 2} * frame.width + frame.width / 2) * 4;
        std::printf(", centre pixel RGBA %u,%u,%u,%u", frame.bytes[centre], frame.bytes[centre + 1],
                    frame.bytes[centre + 2], frame.bytes[centre + 3]);
    }
    std::printf("\n");

    (void)FakeHost::call_sync(kSetVolume, Request().string(kSessionId).f32(0.5f));
    const Bytes recording = FakeHost::call_sync(kStartRecording, Request().string(kSessionId).string(recording_path));
    if (!is_success(recording)) return fail("scrcpy_start_recording", recording);

    (void)FakeHost::call_sync(kSendTouch, Request().string(kSessionId).u8(0).i64(-1).i32(160).i32(120).u16(320)
                                              .u16(240).f32(1.0f).i32(1).i32(1));
    (void)FakeHost::call_sync(kSendTouch, Request().string(kSessionId).u8(1).i64(-1).i32(160).i32(120).u16(320)
                                              .u16(240).f32(0.0f).i32(1).i32(0));
    (void)FakeHost::call_sync(kSendKeycode, Request().string(kSessionId).u8(0).i32(3).i32(0).i32(0));
    (void)FakeHost::call_sync(kSendText, Request().string(kSessionId).string("hello"));
    // Leaves time for media to reach the recording and for the control messages to arrive before
    // they are counted.
    std::this_thread::sleep_for(2s);

    const Bytes stopped = FakeHost::call_sync(kStopRecording, Request().string(kSessionId));
    // Success alone is not enough here: the payload must also be true, so a reply of 00 00 fails.
    if (stopped != Bytes{0x00, 0x01}) return fail("scrcpy_stop_recording", stopped);
    (void)FakeHost::call_sync(kClose, Request().string(kSessionId));

    // Without a control connection the count is 0, which fails the final check.
    const auto control = device->connection(2);
    const std::size_t control_bytes = control ? control->received().size() : 0;
    std::error_code ignored;
    // With an error code, file_size does not throw but returns the largest value on failure, so
    // the code must be tested before the size is trusted.
    const auto file_size = std::filesystem::file_size(recording_path, ignored);
    std::printf("demo: the device received %zu control bytes; recording %s holds %llu bytes\n", control_bytes,
                recording_path.c_str(), static_cast<unsigned long long>(ignored ? 0 : file_size));
    device->stop();
    // Reset video (1) + two touches (32 each) + keycode (14) + text (5 + 5).
    return control_bytes == 1 + 32 + 32 + 14 + 10 && !ignored && file_size > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string recording_path = argc > 1 ? argv[1] : "demo-recording.mp4";
    const bool ok = run(recording_path);
    std::printf("demo: %s\n", ok ? "done" : "FAILED");
    // The exit code carries the result, so a calling script can tell success from failure.
    return ok ? 0 : 1;
}
