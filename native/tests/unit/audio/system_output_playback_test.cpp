// Plays through the real audio-output layer into the null sink of the
// private sound server that scripts/with-pulseaudio.sh starts, and listens
// to the sink's monitor, which that script makes the default input. The
// listening side uses RtAudio directly, so the same test runs natively and
// under wine. Skips when no such server runs.

#include <gtest/gtest.h>

#include <RtAudio.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "audio_clip.h"
#include "platform/audio_output.h"
#include "scrcpy/audio/audio_playback.h"

namespace kest {
namespace {

constexpr int kToneHz = 440;
constexpr std::int16_t kAmplitude = 8000;

// 10 ms of the tone as raw little-endian PCM, continuing at frame `start`.
std::vector<std::uint8_t> tone_packet(std::size_t start) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t frame = start; frame < start + 480; ++frame) {
        const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(frame) / 48000.0;
        const auto s = static_cast<std::int16_t>(kAmplitude * std::sin(phase));
        for (int channel = 0; channel < 2; ++channel) {
            bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
        }
    }
    return bytes;
}

// Records the default input (the null sink's monitor) as 48 kHz stereo.
class MonitorCapture {
public:
    static std::optional<std::string> start(MonitorCapture& capture) {
        try {
            capture.audio_ = std::make_unique<RtAudio>();
            capture.audio_->showWarnings(false);
            RtAudio::StreamParameters input;
            input.deviceId = capture.audio_->getDefaultInputDevice();
            input.nChannels = 2;
            unsigned frames = 480;
            capture.audio_->openStream(nullptr, &input, RTAUDIO_SINT16, 48000, &frames, &MonitorCapture::on_input,
                                       &capture, nullptr, &MonitorCapture::on_error);
            capture.audio_->startStream();
            if (!capture.audio_->isStreamRunning()) return std::string("the input stream did not start");
        } catch (const RtAudioError& e) {
            return e.getMessage();
        }
        return std::nullopt;
    }

    // An error RtAudio reported from its own thread, if any.
    static std::optional<std::string> failure() {
        std::lock_guard lock(error_mutex());
        return error_text();
    }

    std::vector<std::int16_t> stop() {
        try {
            if (audio_->isStreamRunning()) audio_->stopStream();
            if (audio_->isStreamOpen()) audio_->closeStream();
        } catch (const RtAudioError&) {
        }
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    static int on_input(void*, void* input, unsigned frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<MonitorCapture*>(user);
        const auto* samples = static_cast<const std::int16_t*>(input);
        std::lock_guard lock(self->mutex_);
        if (samples) self->samples_.insert(self->samples_.end(), samples, samples + 2 * static_cast<std::size_t>(frames));
        return 0;
    }

    static void on_error(RtAudioError::Type type, const std::string& text) {
        if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
        std::lock_guard lock(error_mutex());
        error_text() = text;
    }
    static std::mutex& error_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::optional<std::string>& error_text() {
        static std::optional<std::string> text;
        return text;
    }

    std::unique_ptr<RtAudio> audio_;
    std::mutex mutex_;
    std::vector<std::int16_t> samples_;
};

TEST(SystemAudioOutput, ToneReachesTheSoundServer) {
    const char* monitor = std::getenv("KEST_PULSE_MONITOR");
    if (!monitor) GTEST_SKIP() << "no private sound server; run the tests under scripts/with-pulseaudio.sh";

    auto host = platform::system_audio_output_host();
    auto device = host->default_output_device();
    ASSERT_TRUE(device) << "the sound server offers no output device";

    auto playback = AudioPlayback::set_up(codec_id::kRaw, create_volume(), *host);
    ASSERT_TRUE(playback) << playback.error().debug();

    MonitorCapture capture;
    if (auto refused = MonitorCapture::start(capture)) {
        GTEST_SKIP() << "cannot listen to " << monitor << ": " << *refused;
    }

    // Two seconds of the tone, fed in real time; generous, since the server
    // buffers a little before the tone starts.
    auto recorder = make_recorder_slot();
    auto config = create_audio_config_slot();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t frame = 0; frame < 2 * 48000; frame += 480) {
        const auto packet = tone_packet(frame);
        playback->handle_packet({packet, 0, false}, recorder, config);
        std::this_thread::sleep_until(start + std::chrono::microseconds((frame + 480) * 1'000'000 / 48000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto captured = capture.stop();
    EXPECT_TRUE(playback->output_started()->load()) << "the device never pulled samples";
    // A monitor that delivers nothing at all cannot be listened to (wine's
    // capture path); one that works delivers silence at least.
    if (captured.empty()) {
        GTEST_SKIP() << "cannot listen to " << monitor << ": "
                     << MonitorCapture::failure().value_or("the input stream delivered nothing");
    }

    ASSERT_GT(captured.size(), 48000u) << "the monitor delivered too little";
    std::size_t loud = 0;
    for (auto s : captured) {
        if (std::abs(s) > kAmplitude / 2) ++loud;
    }
    EXPECT_GT(loud, 9600u) << "expected at least 0.1 s of the tone on the monitor";
}

// Sessions set their audio up on their own decode threads, all at once when
// several connect together: every one of them must get a stream that the
// server pulls, and every one must close again.
TEST(SystemAudioOutput, EightPlaybacksSetUpAtOnceAllPlayAndClose) {
    if (!std::getenv("KEST_PULSE_MONITOR")) GTEST_SKIP() << "no private sound server; run the tests under scripts/with-pulseaudio.sh";
    constexpr int kSessions = 8;
    auto host = platform::system_audio_output_host();

    std::vector<std::future<std::string>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::async(std::launch::async, [host] {
            auto playback = AudioPlayback::set_up(codec_id::kRaw, create_volume(), *host);
            if (!playback) return playback.error().message();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!playback->output_started()->load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!playback->output_started()->load()) return std::string("the server never pulled samples");
            return std::string();
        }));
    }
    for (int i = 0; i < kSessions; ++i) {
        // A set-up or close stuck in the sound server's main loop never
        // returns; its thread cannot be joined, so the run ends here.
        if (sessions[i].wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "session " << i << " is stuck setting up or closing its audio output";
            std::_Exit(1);
        }
        EXPECT_EQ(sessions[i].get(), "") << "session " << i;
    }
}

}  // namespace
}  // namespace kest
