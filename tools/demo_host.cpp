// The demo host: a stand-in for the Flutter application that mirrors one
// simulated device at a phone's scale. A scripted device server on loopback
// streams 1080p H.264 at 60 fps and Opus audio for four seconds and takes
// control messages; the fake Flutter engine and engine-context plugin play
// the host's side of the texture; the private sound server plays the audio.
// The library is driven only through its C interface, as the host drives it.
// The demo records while it mirrors and reads the recording back.
//
// Usage: demo_host [recording-path]   (default: demo-recording.mp4)
// Exits non-zero when a figure it prints is off.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kest_lib_corvane.h"
#include "support/api_ids.h"
#include "support/codec_streams.h"
#include "support/device_streams.h"
#include "support/engine_fakes.h"
#include "support/fake_device_server.h"
#include "support/fake_host.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

extern char** environ;

#ifndef KEST_DEVICE_STREAMS_DIR
#define KEST_DEVICE_STREAMS_DIR "device-streams"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kest::test::Bytes;
using kest::test::FakeHost;
using kest::test::ReplyReader;
using kest::test::Request;
using kest::test::Script;
using kest::testing::EngineFakes;

using namespace kest::test::api;

constexpr std::int32_t kExpectedHash = 416484192;
constexpr std::uint32_t kCodecH264 = 0x68323634;
constexpr std::uint32_t kCodecOpus = 0x6f707573;
constexpr const char* kSessionId = "demo-device";
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kVideoFrames = 240;   // 4 s at 60 fps
constexpr std::size_t kAudioPackets = 200;  // 4 s of 20 ms packets
constexpr std::uint64_t kFrameIntervalUs = 16'667;
constexpr std::size_t kKeyFrameEvery = 60;  // as the demo clip is encoded
// The video socket's writes before the first packet: handshake, stream and size headers.
constexpr std::size_t kVideoHeaderWrites = 3;

// What the demo checks against: a share of the frames may be superseded
// before the engine pulls them on a busy machine, none may go missing in
// the library, and a frame must reach the engine within one frame interval.
constexpr double kMinShownShare = 0.9;
constexpr double kMaxLatencyP50Ms = 16.7;
constexpr double kMinAudioShare = 0.8;
constexpr double kDurationTolerance = 0.25;

// Pauses of 16, 17 and 17 ms: 60 frames per second on average.
std::chrono::milliseconds frame_pause(std::size_t i) { return i % 3 == 0 ? 16ms : 17ms; }

Script video_script(const std::vector<kest::test::AccessUnit>& units) {
    Script script;
    script.handshake(0x00).stream_header(kCodecH264).size_header(kWidth, kHeight);
    for (std::size_t i = 0; i < units.size(); ++i) {
        script.classic_packet(i * kFrameIntervalUs, false, i % kKeyFrameEvery == 0, units[i]);
        script.pause(frame_pause(i));
    }
    return script;
}

Script audio_script(const kest::test::AudioPackets& clip) {
    Script script;
    script.stream_header(kCodecOpus);
    script.audio_packet(0, true, clip.config);
    for (std::size_t i = 0; i < clip.packets.size(); ++i) {
        // The encoder's first packet starts before zero (its pre-skip); a
        // device never sends a negative time, and its sign bit is the
        // configuration flag on the wire.
        const auto pts = std::max<std::int64_t>(0, clip.pts_us[i]);
        script.audio_packet(static_cast<std::uint64_t>(pts), false, clip.packets[i]);
        script.pause(20ms);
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

// Records when the engine is told of a new frame, by watching the fake
// engine's count of "frame available" calls.
class NoticeWatch {
public:
    explicit NoticeWatch(EngineFakes& fakes) : fakes_(fakes) {
        times_.reserve(4 * kVideoFrames);
        thread_ = std::thread([this] { watch(); });
    }
    ~NoticeWatch() { stop(); }

    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    void watch() {
        std::int64_t seen = fakes_.count(FAKE_ENGINE_CALL_MARK);
        while (running_.load()) {
            const std::int64_t now = fakes_.count(FAKE_ENGINE_CALL_MARK);
            if (now != seen) {
                const auto at = Clock::now();
                std::lock_guard lock(mutex_);
                for (; seen < now; ++seen) times_.push_back(at);
            }
            std::this_thread::sleep_for(100us);
        }
    }

    EngineFakes& fakes_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::thread thread_;
};

// Listens to the sound server's monitor with parec and counts the 10 ms
// blocks that carry sound.
class MonitorListener {
public:
    static constexpr std::size_t kBlockSamples = 480 * 2;  // 10 ms of 48 kHz stereo

    bool start(const char* monitor) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string device = std::string("--device=") + monitor;
        const char* argv[] = {"parec", device.c_str(), "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                              "--latency-msec=20", nullptr};
        const int spawned = posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            return false;
        }
        fd_ = fds[0];
        thread_ = std::thread([this] { read_loop(); });
        return true;
    }

    // True once parec delivers: it takes a while to connect on a busy machine.
    bool wait_listening(std::chrono::milliseconds limit) const {
        const auto until = Clock::now() + limit;
        while (blocks_.load() == 0) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Ends parec (by its pid) and answers the seconds of sound it heard.
    double stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return static_cast<double>(loud_blocks_.load()) * 0.010;
    }

    ~MonitorListener() { (void)stop(); }

private:
    void read_loop() {
        std::vector<std::int16_t> block(kBlockSamples);
        std::size_t filled = 0;
        while (true) {
            const ssize_t got =
                read(fd_, reinterpret_cast<char*>(block.data()) + filled, kBlockSamples * 2 - filled);
            if (got <= 0) return;
            filled += static_cast<std::size_t>(got);
            if (filled < kBlockSamples * 2) continue;
            double sum = 0;
            for (auto s : block) sum += static_cast<double>(s) * s;
            // Well above the noise floor of a null sink (digital silence).
            if (std::sqrt(sum / kBlockSamples) > 200) loud_blocks_.fetch_add(1);
            blocks_.fetch_add(1);
            filled = 0;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<std::size_t> loud_blocks_{0};
    std::atomic<std::size_t> blocks_{0};
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

// Latency of each packet: from the device's last byte of it to the first
// "frame available" after that moment. At 60 fps a frame that keeps pace is
// told before the next packet is written, so the notice is its own.
std::vector<double> latencies_ms(const std::vector<Clock::time_point>& writes,
                                 const std::vector<Clock::time_point>& notices) {
    std::vector<double> out;
    auto notice = notices.begin();
    for (const auto& written : writes) {
        notice = std::upper_bound(notice, notices.end(), written);
        if (notice == notices.end()) break;
        out.push_back(std::chrono::duration<double, std::milli>(*notice - written).count());
    }
    return out;
}

// The number in the library's closing line of the video loop, from the log
// stream; empty when the line did not come.
std::optional<long> frames_delivered_from_log(std::int64_t log_port) {
    constexpr std::string_view kPrefix = "Video loop exited. Total frames decoded: ";
    while (auto message = FakeHost::next_message(log_port, 3s)) {
        const auto item = kest::test::decode_log_item(*message);
        if (!item || item->message.rfind(kPrefix, 0) != 0) continue;
        return std::strtol(item->message.c_str() + kPrefix.size(), nullptr, 10);
    }
    return std::nullopt;
}

struct RecordingFacts {
    std::vector<std::string> streams;
    double seconds = 0;
    bool decodable = true;  // FFmpeg opens a decoder for every stream
};

// The recording as FFmpeg reads it back: its streams' codecs and duration.
std::optional<RecordingFacts> read_back(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    RecordingFacts facts;
    if (avformat_find_stream_info(raw, nullptr) >= 0) {
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            const AVStream* stream = raw->streams[i];
            std::string text = avcodec_get_name(stream->codecpar->codec_id);
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                text += " " + std::to_string(stream->codecpar->width) + "x" + std::to_string(stream->codecpar->height);
            } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                text += " " + std::to_string(stream->codecpar->sample_rate) + " Hz";
            }
            const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
            AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
            const bool opened = context && avcodec_parameters_to_context(context, stream->codecpar) >= 0 &&
                                avcodec_open2(context, codec, nullptr) >= 0;
            avcodec_free_context(&context);
            if (!opened) {
                text += " (cannot be decoded)";
                facts.decodable = false;
            }
            facts.streams.push_back(text);
        }
        if (raw->duration > 0) facts.seconds = static_cast<double>(raw->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&raw);
    return facts;
}

// One line per check; false when it did not hold.
bool check(bool holds, const char* what) {
    if (!holds) std::printf("demo: CHECK FAILED: %s\n", what);
    return holds;
}

bool run(const std::string& recording_path) {
    const std::int32_t hash = kest_content_hash();
    std::printf("demo: content hash %d (%s)\n", hash, hash == kExpectedHash ? "matches" : "MISMATCH");
    if (hash != kExpectedHash) return false;

    const std::string dir = KEST_DEVICE_STREAMS_DIR;
    auto units = kest::test::split_access_units(kest::test::read_file(dir + "/h264_1080p60_demo.h264"),
                                                kest::test::StreamCodec::H264);
    auto audio = kest::test::read_audio_packets(dir + "/opus_48k_stereo_10s.mka");
    if (units.size() < kVideoFrames || !audio || audio->packets.size() < kAudioPackets) {
        std::printf("demo: the device streams are missing in %s (build the demo_host target)\n", dir.c_str());
        return false;
    }
    units.resize(kVideoFrames);
    audio->packets.resize(kAudioPackets);
    audio->pts_us.resize(kAudioPackets);
    const double audio_sent_seconds = kAudioPackets * 0.020;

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

    MonitorListener listener;
    const char* monitor = std::getenv("KEST_PULSE_MONITOR");
    const bool listening = monitor != nullptr && listener.start(monitor) && listener.wait_listening(10s);
    if (!listening) std::printf("demo: no sound server to listen to (run through scripts/demo.sh)\n");

    auto device = kest::test::FakeDeviceServer::start({video_script(units), audio_script(*audio), Script()});
    std::printf("demo: simulated device on %s streams %zu frames of %ux%u H.264 at 60 fps and %.1f s of Opus\n",
                device->address().c_str(), units.size(), kWidth, kHeight, audio_sent_seconds);

    NoticeWatch notices(fakes);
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

    const bool first_frame = EngineFakes::wait_until(
        [] { return FakeHost::call_sync(kHasFirstFrame, Request().string(kSessionId)) == Bytes{0x00, 0x01}; },
        10s);
    if (!first_frame) {
        std::printf("demo: no frame reached the texture\n");
        return false;
    }
    (void)FakeHost::call_sync(kSetVolume, Request().string(kSessionId).f32(0.5f));
    const Bytes recording = FakeHost::call_sync(kStartRecording, Request().string(kSessionId).string(recording_path));
    if (!is_success(recording)) return fail("scrcpy_start_recording", recording);
    const auto recording_started = Clock::now();

    (void)FakeHost::call_sync(kSendTouch, Request().string(kSessionId).u8(0).i64(-1).i32(960).i32(540).u16(1920)
                                              .u16(1080).f32(1.0f).i32(1).i32(1));
    (void)FakeHost::call_sync(kSendTouch, Request().string(kSessionId).u8(1).i64(-1).i32(960).i32(540).u16(1920)
                                              .u16(1080).f32(0.0f).i32(1).i32(0));
    (void)FakeHost::call_sync(kSendKeycode, Request().string(kSessionId).u8(0).i32(3).i32(0).i32(0));
    (void)FakeHost::call_sync(kSendText, Request().string(kSessionId).string("hello"));

    const Bytes dims_reply = FakeHost::call_sync(kGetDimensions, Request().string(kSessionId));
    ReplyReader dims(dims_reply);
    (void)dims.u8();
    const auto size = dims.i32_list().value_or(std::vector<std::int32_t>{0, 0});
    EngineFakes::wait_until([&] { return fakes.pulls(texture_id) > 0; }, 5s);
    const auto frame = fakes.last_frame(texture_id);
    std::printf("demo: first frame shown: %dx%d, engine pulled a %ux%u buffer\n", size[0], size[1], frame.width,
                frame.height);

    // Until the device has sent everything, then a moment for the last frames and samples.
    const auto video_record = device->connection(0);
    const auto audio_record = device->connection(1);
    if (video_record) (void)video_record->wait_script_done(30s);
    if (audio_record) (void)audio_record->wait_script_done(30s);
    std::this_thread::sleep_for(300ms);

    const Bytes stopped = FakeHost::call_sync(kStopRecording, Request().string(kSessionId));
    const double recorded_seconds = std::chrono::duration<double>(Clock::now() - recording_started).count();
    if (stopped != Bytes{0x00, 0x01}) return fail("scrcpy_stop_recording", stopped);
    const std::int64_t shown = fakes.pulls(texture_id);
    (void)FakeHost::call_sync(kClose, Request().string(kSessionId));
    notices.stop();
    const double audio_seconds = listening ? listener.stop() : 0;

    const auto control = device->connection(2);
    const std::size_t control_bytes = control ? control->received().size() : 0;
    auto writes = video_record ? video_record->write_times() : std::vector<Clock::time_point>{};
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(std::min(writes.size(), kVideoHeaderWrites)));
    device->stop();

    const auto delivered = frames_delivered_from_log(log_port);
    const auto latency = latencies_ms(writes, notices.times());
    const double p50 = percentile(latency, 0.5);
    const double p99 = percentile(latency, 0.99);
    const std::int64_t sent = static_cast<std::int64_t>(writes.size());
    const long delivered_count = delivered.value_or(-1);
    std::printf("demo: frames: %lld received from the device, %ld decoded and delivered to the texture, %lld shown "
                "(pulled by the engine), %lld dropped\n",
                static_cast<long long>(sent), delivered_count, static_cast<long long>(shown),
                static_cast<long long>(sent - shown));
    // The first frames wait for the session to finish starting.
    const std::vector<double> steady(latency.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(latency.size(), 30)),
                                     latency.end());
    std::printf("demo: latency from a packet's last byte to the engine's frame notice: p50 %.2f ms, p99 %.2f ms "
                "(%zu frames; after the first 30: p50 %.2f ms, p99 %.2f ms)\n",
                p50, p99, latency.size(), percentile(steady, 0.5), percentile(steady, 0.99));
    std::printf("demo: audio: %.2f s played on the sound server of %.2f s sent\n", audio_seconds, audio_sent_seconds);

    // The recording starts at the first key frame the device sent after the
    // start call and ends with the last frame.
    double expected_seconds = 0;
    for (std::size_t i = 0; i < writes.size(); i += kKeyFrameEvery) {
        if (writes[i] < recording_started) continue;
        expected_seconds = static_cast<double>(writes.size() - i) * kFrameIntervalUs / 1e6;
        break;
    }
    const auto facts = read_back(recording_path);
    std::string streams;
    if (facts) {
        for (const auto& s : facts->streams) streams += (streams.empty() ? "" : ", ") + s;
    }
    std::printf("demo: recording %s read back: streams [%s], %.2f s (%.2f s of frames from its first key frame; "
                "recorded for %.2f s)\n",
                recording_path.c_str(), streams.c_str(), facts ? facts->seconds : 0.0, expected_seconds,
                recorded_seconds);
    std::printf("demo: the device received %zu control bytes\n", control_bytes);

    bool ok = true;
    ok &= check(sent == static_cast<std::int64_t>(kVideoFrames), "the library received every frame");
    // A frame still waiting when a newer one is already behind it is skipped.
    ok &= check(delivered_count >= shown && static_cast<double>(delivered_count) >= kMinShownShare * static_cast<double>(sent),
                "the library delivered at least 90% of the frames");
    ok &= check(static_cast<double>(shown) >= kMinShownShare * static_cast<double>(sent),
                "the engine showed at least 90% of the frames");
    ok &= check(latency.size() >= static_cast<std::size_t>(kMinShownShare * static_cast<double>(sent)) &&
                    p50 <= kMaxLatencyP50Ms,
                "a frame reaches the engine within one frame interval (p50)");
    ok &= check(audio_seconds >= kMinAudioShare * audio_sent_seconds, "at least 80% of the audio was played");
    const bool two_streams = facts && facts->streams.size() == 2 && facts->streams[0].rfind("h264", 0) == 0 &&
                             facts->streams[1].rfind("opus", 0) == 0 && facts->decodable;
    ok &= check(two_streams, "the recording holds the H.264 video and the Opus audio, both decodable");
    ok &= check(facts && std::abs(facts->seconds - expected_seconds) <= kDurationTolerance,
                "the recording lasts from its first key frame to the last frame");
    // Reset video (1) + two touches (32 each) + keycode (14) + text (5 + 5).
    ok &= check(control_bytes == 1 + 32 + 32 + 14 + 10, "the device received every control message");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string recording_path = argc > 1 ? argv[1] : "demo-recording.mp4";
    const bool ok = run(recording_path);
    std::printf("demo: %s\n", ok ? "done" : "FAILED");
    // The exit code carries the result, so a calling script can tell success from failure.
    return ok ? 0 : 1;
}
