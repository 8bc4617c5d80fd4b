// Every stop of a session returns within a bound, whatever its device, its
// decode threads or its sound server do, and leaves no thread or descriptor
// behind once what was stuck lets go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "api/session_ops.h"
#include "scrcpy/session/scrcpy_session.h"
#include "support/codec_streams.h"
#include "support/engine_fakes.h"
#include "support/fake_audio_output.h"
#include "support/fake_device_server.h"
#include "support/log_capture.h"
#include "support/process_counts.h"
#include "support/temp_path.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using test::Bytes;
using test::FakeDeviceServer;
using test::Script;
using testing::EngineFakes;
using Clock = std::chrono::steady_clock;

// Generous: a close that never returns is the fault; the bound the session
// keeps is kRecorderSlotWait plus kThreadStopBudget.
constexpr auto kCloseLimit = 5s;
constexpr std::uint64_t kFrameIntervalUs = 33333;
constexpr auto kFrameInterval = 33ms;
constexpr std::size_t kAudioPacketSamples = 960 * 2;  // 20 ms of 48 kHz stereo
constexpr std::uint64_t kAudioPacketUs = 20000;
constexpr auto kAudioInterval = 20ms;
constexpr std::int16_t kAudioLevel = 1200;

// Opens when the test says so; what waits on it is stuck until then.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_cv_;
    bool open_ = false;
};

Bytes raw_pcm_packet() {
    Bytes bytes;
    bytes.reserve(kAudioPacketSamples * 2);
    for (std::size_t i = 0; i < kAudioPacketSamples; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(kAudioLevel & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((kAudioLevel >> 8) & 0xFF));
    }
    return bytes;
}

// The video socket: handshake, H.264 with a size header, then `frames` frames
// of the small solid clip at 30 fps (the clip repeats from its key frame);
// afterwards silent and open.
Script video_script(std::size_t frames) {
    static const auto units = test::load_access_units("h264_solid.h264", test::StreamCodec::H264);
    Script script;
    script.handshake().stream_header(codec_id::kH264).size_header(320, 240);
    for (std::size_t i = 0; i < frames && !units.empty(); ++i) {
        const std::size_t unit = i % units.size();
        script.classic_packet(i * kFrameIntervalUs, false, unit == 0, units[unit]).pause(kFrameInterval);
    }
    return script;
}

// The audio socket: raw PCM, `packets` packets of 20 ms at their pace
// (without pauses when `flood`); afterwards silent and open.
Script audio_script(std::size_t packets, bool flood = false) {
    static const Bytes pcm = raw_pcm_packet();
    Script script;
    script.stream_header(codec_id::kRaw);
    for (std::size_t i = 0; i < packets; ++i) {
        script.audio_packet(i * kAudioPacketUs, false, pcm);
        if (!flood) script.pause(kAudioInterval);
    }
    return script;
}

testing::FakeAudioSettings i16_output() {
    testing::FakeAudioSettings settings;
    settings.default_config = platform::DefaultOutputConfig{2, 48000, SampleFormat::I16};
    return settings;
}

// One device with its sound system and the session connected to it.
struct Rig {
    std::unique_ptr<FakeDeviceServer> server;
    std::shared_ptr<testing::FakeAudioHost> output;
    std::optional<ScrcpySession> session;
    std::atomic<long long> audio_samples_heard{0};

    testing::FakeAudioDevice& device() const { return *output->device(); }
    std::shared_ptr<test::ConnectionRecord> control_connection() const { return server->connection(2); }
};

std::unique_ptr<Rig> connect_rig(const std::string& id, Script video, Script audio, Script control,
                                 testing::FakeAudioSettings output = i16_output()) {
    auto rig = std::make_unique<Rig>();
    rig->server = FakeDeviceServer::start({std::move(video), std::move(audio), std::move(control)});
    rig->output = std::make_shared<testing::FakeAudioHost>(std::move(output));
    SessionOptions options;
    options.session_id = id;
    options.engine_handle = EngineFakes::kEngineHandle;
    options.host = "127.0.0.1";
    options.port = rig->server->port();
    options.video = options.audio = options.control = true;
    options.connect_budget = 10s;
    options.audio_output = rig->output;
    auto session = ScrcpySession::connect(std::move(options));
    EXPECT_TRUE(session) << session.error().debug();
    if (session) rig->session.emplace(std::move(*session));
    return rig;
}

bool first_frame_shown(const Rig& rig) {
    return rig.session && rig.session->video() && rig.session->video()->first_frame()->load();
}

// Pulls one device buffer; counts the samples that are not silence.
void pull_audio(Rig& rig) {
    auto buffer = rig.device().pull<std::int16_t>(SampleFormat::I16, 1024);
    if (!buffer) return;
    long long heard = 0;
    for (auto sample : *buffer) heard += sample != 0 ? 1 : 0;
    rig.audio_samples_heard += heard;
}

// Shuts the session down, reports and returns how long that took.
Clock::duration timed_shutdown(Rig& rig, const std::string& label) {
    const auto start = Clock::now();
    rig.session->shutdown();
    const auto took = Clock::now() - start;
    std::printf("[ close ] %s: %lld ms\n", label.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return took;
}

// Shuts every rig down at the same moment, one thread each.
std::vector<Clock::duration> shutdown_all_at_once(std::vector<std::unique_ptr<Rig>>& rigs, const std::string& label) {
    std::vector<Clock::duration> took(rigs.size());
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        closers.emplace_back([&, i] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            took[i] = timed_shutdown(*rigs[i], label + " #" + std::to_string(i));
        });
    }
    while (ready.load() < rigs.size()) std::this_thread::yield();
    go.store(true);
    for (auto& closer : closers) closer.join();
    return took;
}

class SessionStop : public ::testing::Test {
protected:
    void SetUp() override {
        fakes().reset();
        warm_up_once();
        baseline_ = test::process_counts();
        if (!baseline_) std::printf("thread and descriptor counts skipped: %s\n",
                                    test::process_counts_unavailable_reason().c_str());
    }

    void TearDown() override {
        fakes().wait_main_idle(20000);
        fakes().reset();
    }

    static EngineFakes& fakes() { return EngineFakes::get(); }

    // What the session left behind is gone once the rigs (and their device
    // servers) are: every thread ended, every socket closed.
    void expect_counts_back(std::vector<std::unique_ptr<Rig>>& rigs) {
        rigs.clear();
        if (!baseline_) return;
        EXPECT_TRUE(test::wait_counts_back(*baseline_))
            << "threads " << test::process_counts()->threads << " (before " << baseline_->threads << "), descriptors "
            << test::process_counts()->descriptors << " (before " << baseline_->descriptors << ")";
    }

    test::LogCapture logs_;
    std::optional<test::ProcessCounts> baseline_;

private:
    // The first session of the program starts what lives for the whole
    // process (the fake engine's main thread, the log stream's workers); the
    // counts are taken after that.
    static void warm_up_once() {
        static bool warmed = false;
        if (warmed) return;
        warmed = true;
        auto rig = connect_rig("warm-up", video_script(3), audio_script(3), Script());
        EngineFakes::wait_until([&] { return first_frame_shown(*rig); }, 20s);
        rig->session.reset();
        rig->server.reset();
        fakes().wait_main_idle(20000);
    }
};

// A device, a decode side or a sound server that stops playing its part.
struct StallCase {
    const char* name;
    std::function<Script()> video;
    std::function<Script()> audio;
    std::function<Script()> control;
    bool sound_server_hangs;  // the audio output's set-up blocks until the test lets go
    bool flood_control;       // send more control bytes than the device's buffers hold
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class SessionStall : public SessionStop, public ::testing::WithParamInterface<StallCase> {};

TEST_P(SessionStall, CloseReturnsWithinTheBoundAndLeavesNothingBehind) {
    const StallCase& c = GetParam();
    auto gate = std::make_shared<Gate>();
    auto output = i16_output();
    if (c.sound_server_hangs) {
        output.refuse = [gate](const platform::StreamConfig&, SampleFormat) -> std::optional<std::string> {
            gate->wait();
            return std::nullopt;
        };
    }
    std::vector<std::unique_ptr<Rig>> rigs;
    rigs.push_back(connect_rig(c.name, c.video(), c.audio(), c.control(), std::move(output)));
    Rig& rig = *rigs.back();
    ASSERT_TRUE(rig.session);
    ASSERT_TRUE(EngineFakes::wait_until([&] { return first_frame_shown(rig); }));
    if (c.flood_control) {
        const Bytes big(1 << 20, 0x42);
        for (int i = 0; i < 24; ++i) (void)rig.session->send_control(big);
    }
    // Let the device go quiet, the channel fill up or the control writes block.
    std::this_thread::sleep_for(600ms);

    EXPECT_LT(timed_shutdown(rig, c.name), kCloseLimit);
    EXPECT_FALSE(rig.session->video());
    EXPECT_FALSE(rig.session->audio());
    EXPECT_EQ(rig.session->send_control(Bytes{0x11}).value(), false);
    if (c.sound_server_hangs) {
        EXPECT_TRUE(logs_.contains("Thread 'scrcpy-audio-decode' did not stop in time; detached, it ends on its own"));
        gate->open();
    } else {
        for (const auto& line : logs_.lines()) EXPECT_EQ(line.message.find("did not stop in time"), std::string::npos);
    }
    expect_counts_back(rigs);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, SessionStall,
    ::testing::Values(
        StallCase{"DeviceStopsSending", [] { return video_script(3); }, [] { return audio_script(3); },
                  [] { return Script(); }, false, false},
        StallCase{"DeviceStopsReadingControl", [] { return video_script(3); }, [] { return audio_script(3); },
                  [] { return Script().stop_reading(); }, false, true},
        StallCase{"SoundServerHangsSoTheAudioDecoderStopsReading", [] { return video_script(3); },
                  [] { return audio_script(40, true); }, [] { return Script(); }, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionStop, EightSessionsClosedAtOnceEachReturnWithinTheBound) {
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int i = 0; i < 8; ++i) {
        rigs.push_back(connect_rig("eight-" + std::to_string(i), video_script(90), audio_script(150), Script()));
        ASSERT_TRUE(rigs.back()->session);
    }
    for (auto& rig : rigs) ASSERT_TRUE(EngineFakes::wait_until([&] { return first_frame_shown(*rig); }));

    for (const auto took : shutdown_all_at_once(rigs, "eight at once")) EXPECT_LT(took, kCloseLimit);
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.message.find("did not stop in time"), std::string::npos);
    expect_counts_back(rigs);
}

// A close that finds another call holding the session does not wait for it:
// the session's threads are told to stop at once, and the call that lets go
// of the last reference runs the shutdown.
TEST_F(SessionStop, CloseOfABusySessionReturnsAndTheLastHolderShutsItDown) {
    auto server = FakeDeviceServer::start({Script().handshake()});
    SessionOptions options;
    options.session_id = "busy";
    options.host = "127.0.0.1";
    options.port = server->port();
    options.control = true;
    auto connected = connect_session(std::move(options));
    ASSERT_TRUE(connected) << connected.error().debug();
    SessionHandle handle = std::move(connected->handle);

    Gate busy_entered;
    Gate close_returned;
    std::optional<bool> answer_after_close;
    std::thread busy_call([&, held = handle] {
        with_locked_session(held, [&](ScrcpySession& session) {
            busy_entered.open();
            close_returned.wait();
            answer_after_close = session.send_control(Bytes{0x11}).value_or(true);
        });
    });  // `held` goes when the thread ends: the last reference
    busy_entered.wait();

    const auto start = Clock::now();
    close_session(handle);
    const auto took = Clock::now() - start;
    std::printf("[ close ] busy session: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kCloseLimit);
    EXPECT_TRUE(logs_.contains("Session busy at close; stopped without waiting, it shuts down when released"));
    handle.reset();

    close_returned.open();
    busy_call.join();
    EXPECT_EQ(answer_after_close, false) << "the session was stopped by the close";
    std::vector<std::unique_ptr<Rig>> none;
    server.reset();
    expect_counts_back(none);
}

// Frames and packets of a finished recording, read back with libavformat; a
// file whose trailer was never written does not open.
struct RecordingContents {
    bool opened = false;
    int video_packets = 0;
};

RecordingContents read_recording(const std::string& path) {
    RecordingContents contents;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return contents;
    contents.opened = avformat_find_stream_info(input, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(input, packet) >= 0) {
        if (input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++contents.video_packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return contents;
}

// Eight healthy sessions with video, audio and control for about ten seconds,
// one of them recording; then all closed at once.
TEST_F(SessionStop, SoakOfEightFullSessionsDeliversEverythingAndClosesWithinTheBound) {
    constexpr auto kSoak = 10s;
    constexpr std::size_t kFrames = 10 * 30 + 30;
    constexpr std::size_t kAudioPackets = 10 * 50 + 50;
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int i = 0; i < 8; ++i) {
        rigs.push_back(
            connect_rig("soak-" + std::to_string(i), video_script(kFrames), audio_script(kAudioPackets), Script()));
        ASSERT_TRUE(rigs.back()->session);
    }
    const std::string recording = test::unique_temp_path("kest-stop-soak.mp4").string();
    ASSERT_TRUE(rigs[0]->session->start_recording(recording).value_or(false));

    // The host's part: pull every output at its pace, send input now and then.
    std::size_t control_bytes = 1;  // the recording's reset-video message
    const auto end = Clock::now() + kSoak;
    for (int tick = 0; Clock::now() < end; ++tick) {
        for (auto& rig : rigs) pull_audio(*rig);
        if (tick % 25 == 0) {
            for (auto& rig : rigs) EXPECT_EQ(rig->session->send_control(Bytes{0x04, 0x01}).value_or(false), true);
            control_bytes += 2;
        }
        std::this_thread::sleep_for(10ms);
    }

    for (std::size_t i = 0; i < rigs.size(); ++i) {
        Rig& rig = *rigs[i];
        EXPECT_TRUE(first_frame_shown(rig)) << "session " << i;
        EXPECT_EQ(fakes().last_frame(rig.session->texture_id()).width, 320u) << "session " << i;
        EXPECT_GT(rig.audio_samples_heard.load(), 48000) << "session " << i << ": half a second of sound at least";
        const std::size_t expected = i == 0 ? control_bytes : control_bytes - 1;
        EXPECT_TRUE(rig.control_connection()->wait_received(expected)) << "session " << i;
    }

    for (const auto took : shutdown_all_at_once(rigs, "soak")) EXPECT_LT(took, kCloseLimit);
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.message.find("did not stop in time"), std::string::npos);
    const auto contents = read_recording(recording);
    EXPECT_TRUE(contents.opened) << "the close finalised the recording";
    EXPECT_GT(contents.video_packets, 200);
    std::filesystem::remove(recording);
    expect_counts_back(rigs);
}

}  // namespace
}  // namespace kest
