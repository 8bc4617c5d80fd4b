// Plays through the real audio-output layer into the null sink of the
// private sound server that scripts/with-pulseaudio.sh starts, and listens to
// what the sink played through the recording of its monitor that the script
// keeps ($KEST_PULSE_CAPTURE). The recording is a plain file, so the same
// tests run natively and under wine (WASAPI through wine's PulseAudio driver).
// They check what is heard, not how fast: bounds are generous, and the
// feeding thread keeps the ring stocked instead of keeping time, so a loaded
// machine that starves it for a moment loses nothing. It runs at the decode
// thread's priority, which the sound server's client thread inherits.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_output.h"
#include "scrcpy/audio/audio_output_callbacks.h"
#include "scrcpy/audio/audio_playback.h"
#include "support/audio_clip.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRate = 48000;
// Once the device pulls, the feeder tops the ring up to this (50 ms): below
// the 75 ms at which the playing ring is trimmed, even after a 21 ms AAC
// packet. Before the output starts it feeds freely: the start comes once
// 45 ms wait.
constexpr std::size_t kStockedSamples = 4800;

// The sink's monitor as recorded by the script's reader: interleaved s16le
// stereo at 48 kHz, appended as the sink plays.
class SinkRecording {
public:
    static std::optional<SinkRecording> open() {
        const char* path = std::getenv("KEST_PULSE_CAPTURE");
        if (!path || !std::filesystem::exists(path)) return std::nullopt;
        return SinkRecording(path);
    }

    // Drops what was recorded so far: frame 0 is now.
    void restart() const { std::filesystem::resize_file(path_, 0); }
    std::size_t frames() const { return static_cast<std::size_t>(std::filesystem::file_size(path_)) / 4; }

    std::vector<std::int16_t> samples() const {
        std::ifstream file(path_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::int16_t> out(bytes.size() / 4 * 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
            const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
            out[i] = static_cast<std::int16_t>(lo | (hi << 8));
        }
        return out;
    }

private:
    explicit SinkRecording(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// One packet of a stream as the device sends it.
struct StreamPacket {
    std::vector<std::uint8_t> payload;
    bool config = false;
};

std::vector<std::uint8_t> raw_tone(std::size_t first_frame, std::size_t frames, double hz, double amplitude) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t frame = first_frame; frame < first_frame + frames; ++frame) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(frame) / kRate;
        const auto s = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
        for (int channel = 0; channel < 2; ++channel) {
            bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
        }
    }
    return bytes;
}

// `seconds` of a raw tone in 10 ms packets.
std::vector<StreamPacket> raw_tone_stream(double seconds, double hz, double amplitude) {
    std::vector<StreamPacket> packets;
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(seconds * kRate); frame += 480) {
        packets.push_back({raw_tone(frame, 480, hz, amplitude)});
    }
    return packets;
}

Result<std::vector<StreamPacket>> clip_stream(const std::string& name) {
    auto clip = testing::read_audio_clip(testing::audio_clip_path(name));
    if (!clip) return fail(std::move(clip.error()));
    std::vector<StreamPacket> packets{{clip->config, true}};
    for (auto& payload : clip->packets) packets.push_back({std::move(payload)});
    return packets;
}

// Hands the packets to the playback as the decode loop would, each one as
// soon as the ring has room below the stock. Returns the recording's frame
// count at the first packet.
std::size_t feed(AudioPlayback& playback, const std::vector<StreamPacket>& packets, const SinkRecording& recording) {
    auto recorder = make_recorder_slot();
    auto config = create_audio_config_slot();
    const std::size_t start_frame = recording.frames();
    for (const auto& packet : packets) {
        // Between the start and the device's first pull the ring is still
        // trimmed at 45 ms, so nothing more goes in then.
        auto stocked = [&] {
            return !playback.output_started()->load() || playback.queued_samples() > kStockedSamples;
        };
        while (!packet.config && playback.output_playing() && stocked()) std::this_thread::sleep_for(1ms);
        if (!playback.handle_packet({packet.payload, 0, packet.config}, recorder, config)) break;
    }
    return start_frame;
}

std::vector<std::int16_t> left_channel(const std::vector<std::int16_t>& stereo) {
    std::vector<std::int16_t> left(stereo.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = stereo[2 * i];
    return left;
}

// What a listener would say about one tone in the recording.
struct Heard {
    std::size_t onset_frames = 0;   // from the first packet to the first loud frame
    std::size_t length_frames = 0;  // first to last loud frame
    // Silence in between, after the first 100 ms: its share and longest run.
    double silent_share = 0.0;
    std::size_t longest_gap = 0;
    std::size_t longest_gap_end = 0;  // frames into the tone
    double frequency = 0.0;
};

std::optional<Heard> listen(const std::vector<std::int16_t>& stereo, std::size_t from_frame) {
    constexpr int kLoud = 1000;
    constexpr int kSilent = 100;
    constexpr std::size_t kSettling = kRate / 10;
    const auto left = left_channel(stereo);
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = from_frame; i < left.size(); ++i) {
        if (std::abs(left[i]) > kLoud) {
            if (!first) first = i;
            last = i;
        }
    }
    if (!first) return std::nullopt;
    Heard heard;
    heard.onset_frames = *first - from_frame;
    heard.length_frames = last - *first;
    // A tone is near zero for a frame at most at each crossing; a run of
    // this many frames is silence played in its place.
    constexpr std::size_t kGap = 16;
    // The output starts with 45 ms to play; gaps still count only from
    // 100 ms into the tone, as a sound server that is itself starting up on
    // a loaded machine may stall once at first.
    std::size_t run = 0;
    std::size_t silent = 0;
    std::size_t silent_after_settling = 0;
    for (std::size_t i = *first; i <= last; ++i) {
        run = std::abs(left[i]) < kSilent ? run + 1 : 0;
        const std::size_t added = run == kGap ? kGap : (run > kGap ? 1 : 0);
        silent += added;
        if (i < *first + kSettling) continue;
        silent_after_settling += added;
        if (run > heard.longest_gap) {
            heard.longest_gap = run;
            heard.longest_gap_end = i - *first;
        }
    }
    heard.silent_share =
        static_cast<double>(silent_after_settling) / static_cast<double>(std::max<std::size_t>(last - *first, 1));
    const std::vector<std::int16_t> tone(stereo.begin() + static_cast<std::ptrdiff_t>(2 * *first),
                                         stereo.begin() + static_cast<std::ptrdiff_t>(2 * last));
    // Counted over the frames that sound: silence has no crossings.
    const double sounding = static_cast<double>(std::max<std::size_t>(last - *first - silent, 1));
    heard.frequency = testing::tone_frequency(tone, 0) * static_cast<double>(last - *first) / sounding;
    return heard;
}

// Amplitude of `hz` in frames [begin, begin + count) of one channel.
double tone_amplitude(const std::vector<std::int16_t>& mono, std::size_t begin, std::size_t count, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = begin; i < begin + count; ++i) {
        const double s0 = mono[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

class SystemAudioOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KEST_PULSE_MONITOR")) GTEST_SKIP() << "no private sound server; run the tests under scripts/with-pulseaudio.sh";
        recording_ = SinkRecording::open();
        if (!recording_) GTEST_SKIP() << "the sound server's monitor is not recorded (parec missing?)";
        host_ = platform::system_audio_output_host();
        recording_->restart();
    }

    std::optional<SinkRecording> recording_;
    std::shared_ptr<platform::AudioOutputHost> host_;
};

struct ToneCase {
    const char* name;
    CodecId codec;
    const char* clip;  // null: a raw tone made here
};

class SystemAudioTone : public SystemAudioOutput, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(SystemAudioTone, IsHeardSoonWithoutGapsAtItsPitch) {
    const ToneCase& c = GetParam();
    std::vector<StreamPacket> packets;
    if (c.clip) {
        auto clip = clip_stream(c.clip);
        ASSERT_TRUE(clip) << clip.error().debug();
        packets = std::move(*clip);
    } else {
        packets = raw_tone_stream(1.0, 440.0, 8000.0);
    }
    prepare_audio_thread();
    auto playback = AudioPlayback::set_up(c.codec, create_volume(), *host_);
    ASSERT_TRUE(playback) << playback.error().debug();

    const std::size_t first_packet_frame = feed(*playback, packets, *recording_);
    std::this_thread::sleep_for(500ms);  // what the server still holds plays out
    EXPECT_TRUE(playback->output_started()->load()) << "the device never pulled samples";
    playback = std::unexpected(Error("closed"));

    const auto heard = listen(recording_->samples(), first_packet_frame);
    ASSERT_TRUE(heard) << "the tone never reached the sink";
    EXPECT_LT(heard->onset_frames, 2 * kRate) << "the tone started more than 2 s after its first packet";
    // Pulled in bursts the server once left 38% of a tone silent. A loaded
    // machine that stalls the sound server for 100 ms silences a tenth of
    // this one-second tone: that is not the fault looked for here.
    EXPECT_LT(heard->silent_share, 0.25) << "silence inside the tone, longest " << heard->longest_gap << " frames, ending "
                                         << heard->longest_gap_end << " frames into it";
    EXPECT_NEAR(heard->frequency, 440.0, 440.0 * 0.03);
    // One second of tone: a trim or a lost packet would shorten it. A sound
    // server starved for a moment drops a few late frames of its own.
    EXPECT_GT(heard->length_frames, kRate * 95 / 100);
    EXPECT_LT(heard->length_frames, kRate * 12 / 10);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SystemAudioTone,
                         ::testing::Values(ToneCase{"Raw", codec_id::kRaw, nullptr},
                                           ToneCase{"Opus", codec_id::kOpus, "opus_48k_stereo.mka"},
                                           ToneCase{"Aac", codec_id::kAac, "aac_48k_stereo.mka"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sessions set their audio up on their own decode threads, all at once when
// several connect together: every one of them must be heard, and every one
// must close again. Each plays its own pitch, so the recording tells them apart.
TEST_F(SystemAudioOutput, EightPlaybacksStartedAtOnceAreAllHeardAndClose) {
    constexpr int kSessions = 8;
    constexpr double kAmplitude = 3000.0;
    auto pitch = [](int session) { return 300.0 + 150.0 * session; };

    std::vector<std::future<std::string>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::async(std::launch::async, [this, i, &pitch] {
            prepare_audio_thread();
            auto playback = AudioPlayback::set_up(codec_id::kRaw, create_volume(), *host_);
            if (!playback) return playback.error().message();
            (void)feed(*playback, raw_tone_stream(1.5, pitch(i), kAmplitude), *recording_);
            std::this_thread::sleep_for(300ms);
            if (!playback->output_started()->load()) return std::string("the server never pulled samples");
            return std::string();
        }));
    }
    for (int i = 0; i < kSessions; ++i) {
        // A set-up or close stuck in the sound server's main loop never
        // returns; its thread cannot be joined, so the run ends here.
        if (sessions[i].wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "session " << i << " is stuck setting up or closing its audio output";
            std::_Exit(1);
        }
        EXPECT_EQ(sessions[i].get(), "") << "session " << i;
    }

    const auto left = left_channel(recording_->samples());
    constexpr std::size_t kWindow = kRate / 10;
    for (int i = 0; i < kSessions; ++i) {
        double loudest = 0.0;
        for (std::size_t begin = 0; begin + kWindow <= left.size(); begin += kWindow / 2) {
            loudest = std::max(loudest, tone_amplitude(left, begin, kWindow, pitch(i)));
        }
        EXPECT_GT(loudest, kAmplitude / 2) << "session " << i << " (" << pitch(i) << " Hz) was never heard";
    }
}

}  // namespace
}  // namespace kest
