// Plays through the real audio-output layer into the null sink of the
// private sound server that scripts/with-pulseaudio.sh starts, and listens
// to the sink's monitor. Skips when no such server runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

TEST(SystemAudioOutput, ToneReachesTheSoundServer) {
    const char* monitor = std::getenv("KEST_PULSE_MONITOR");
    if (!monitor) GTEST_SKIP() << "no private sound server; run the tests under scripts/with-pulseaudio.sh";

    auto host = platform::system_audio_output_host();
    auto device = host->default_output_device();
    ASSERT_TRUE(device) << "the sound server offers no output device";

    auto playback = AudioPlayback::set_up(codec_id::kRaw, create_volume(), *host);
    ASSERT_TRUE(playback) << playback.error().debug();

    const std::string command = std::string("parec --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 -d ") +
                                monitor + " 2>/dev/null";
    FILE* capture = popen(command.c_str(), "r");
    ASSERT_NE(capture, nullptr);

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        auto recorder = make_recorder_slot();
        auto config = create_audio_config_slot();
        const auto start = std::chrono::steady_clock::now();
        std::size_t frame = 0;
        while (feeding.load()) {
            const auto packet = tone_packet(frame);
            playback->handle_packet({packet, 0, false}, recorder, config);
            frame += 480;
            std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / 48000));
        }
    });

    // Two seconds of the monitor; generous, since the server buffers a little
    // before the tone starts.
    std::vector<std::int16_t> captured(2 * 48000 * 2);
    const std::size_t got = std::fread(captured.data(), sizeof(std::int16_t), captured.size(), capture);
    feeding = false;
    feeder.join();
    pclose(capture);

    if (got == 0) GTEST_SKIP() << "parec captured nothing from " << monitor << "; cannot listen to the sound server";
    ASSERT_GT(got, 48000u) << "parec delivered too little";
    captured.resize(got);
    std::size_t loud = 0;
    for (auto s : captured) {
        if (std::abs(s) > kAmplitude / 2) ++loud;
    }
    EXPECT_GT(loud, 9600u) << "expected at least 0.1 s of the tone on the monitor";
    EXPECT_TRUE(playback->output_started()->load());
}

}  // namespace
}  // namespace kest
