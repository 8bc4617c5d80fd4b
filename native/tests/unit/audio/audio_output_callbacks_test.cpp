/*
 * Checks the output callbacks for the four sample formats f32, i16, i32 and u16, first directly
 * and then through a stream built on a fake device. A test pushes 16-bit samples into the ring's
 * producer end, has a callback fill a buffer from the consumer end, and compares the converted
 * result and what is left in the ring. The callback state shares its ring, volume and started flag
 * with the fixture, so a change made by the test is seen at the next call. Separate tests cover
 * thread preparation and the release of the handles when a stream fails to build or is dropped.
 */
#include "scrcpy/audio/audio_output_callbacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/fake_audio_output.h"

namespace kest {
namespace {

using platform::SampleFormat;

// A ring, a volume and a started flag as the decode loop wires them.
class CallbackFixture : public ::testing::Test {
protected:
    CallbackFixture() {
        // The ring comes as two separate ends: the test keeps the producer to itself, while the
        // consumer goes behind a mutex and is shared with the callback state.
        auto ends = AudioRingEnds::create();
        producer_ = std::make_unique<AudioProducer>(std::move(ends.producer));
        ring_ = std::make_shared<Mutexed<AudioConsumer>>(std::move(ends.consumer));
        // ring_ has to be filled before this line, because state_ takes its own handle here; built
        // earlier, it would hold a null ring.
        state_ = AudioCallbackState{started_, ring_, volume_};
        // The empty hook keeps the callbacks from changing the thread that runs the tests.
        // ThreadIsPreparedOnceAtTheFirstCall swaps in a counter.
        state_.prepare_thread = [] {};
    }

    // A failed ASSERT in a helper leaves only the helper. The failure is recorded, but the calling
    // test runs on.
    void fill(std::size_t count, std::int16_t value) {
        std::vector<std::int16_t> samples(count, value);
        ASSERT_EQ(producer_->push(samples), count);
    }
    // Values start at 1, so a ramp sample cannot be mistaken for signed or float silence. Sample i
    // holds i + 1, which puts 2048 at index 2047.
    void fill_ramp(std::size_t count) {
        std::vector<std::int16_t> samples(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(i + 1);
        ASSERT_EQ(producer_->push(samples), count);
    }
    void set_volume(float v) { *volume_->write() = v; }
    std::size_t left() { return producer_->occupancy(); }

    // Hands the callback a buffer full of poison, so a sample it fails to write shows up in the
    // comparison. Callers name T themselves, since a plain 99 would deduce int and clash with the
    // type in the callback's signature.
    template <class T>
    std::vector<T> play(void (*callback)(AudioCallbackState&, std::span<T>), std::size_t samples, T poison) {
        std::vector<T> buffer(samples, poison);
        callback(state_, buffer);
        return buffer;
    }

    OutputStartedFlag started_ = std::make_shared<std::atomic<bool>>(false);
    Volume volume_ = create_volume();
    std::unique_ptr<AudioProducer> producer_;
    SharedAudioConsumer ring_;
    AudioCallbackState state_;
};

// One input sample and volume with the result expected in each format. The float is sample / 32768
// * volume and may leave the range -1 to 1. The i32 and u16 results are both built on the scaled
// sample, clamped and truncated to 16 bits: i32 multiplies it by 65536, u16 flips its top bit.
struct ConversionCase {
    const char* name;
    std::int16_t sample;
    float volume;
    float f32;
    // Can differ from the other integer columns: at a volume close to one the sample passes
    // unscaled, so 10000 at 1.0005 stays 10000 here while i32 is 10005 * 65536.
    std::int16_t i16;
    std::int32_t i32;
    std::uint16_t u16;
};

class Conversion : public CallbackFixture, public ::testing::WithParamInterface<ConversionCase> {};

// Each fill of four is drained by the next play of four, so the ring is empty again before the
// next format takes its turn.
TEST_P(Conversion, EachFormatScalesClampsAndTruncates) {
    const auto& c = GetParam();
    set_volume(c.volume);

    fill(4, c.sample);
    const auto f32 = play<float>(&audio_output_callback_f32, 4, 99.0f);
    fill(4, c.sample);
    const auto i16 = play<std::int16_t>(&audio_output_callback_i16, 4, 99);
    fill(4, c.sample);
    const auto i32 = play<std::int32_t>(&audio_output_callback_i32, 4, 99);
    fill(4, c.sample);
    const auto u16 = play<std::uint16_t>(&audio_output_callback_u16, 4, 99);

    for (int i = 0; i < 4; ++i) {
        // NaN is unequal even to itself, so the float comparison below would fail on a correct
        // result.
        if (std::isnan(c.f32)) {
            EXPECT_TRUE(std::isnan(f32[i]));
        } else {
            EXPECT_FLOAT_EQ(f32[i], c.f32);
        }
        EXPECT_EQ(i16[i], c.i16);
        EXPECT_EQ(i32[i], c.i32);
        EXPECT_EQ(u16[i], c.u16);
    }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Worked rows: 20000 * 2 = 40000 clamps to 32767, or 0xFFFF as u16, while f32 keeps 1.2207. -1 *
// 0.5 = -0.5 truncates to 0, where rounding down would give -1. 10005 is 0x2715, and with the top
// bit flipped 0xA715. The two edge rows pin the unity tolerance: as floats, 0.999 lies slightly
// less than 0.001 from one and stays unscaled, 1.001 lies slightly more and is scaled. A NaN
// volume leaves i16 unscaled but gives silence in i32 and u16.
INSTANTIATE_TEST_SUITE_P(
    Samples, Conversion,
    ::testing::Values(
        ConversionCase{"DoubleGainClampsHigh", 20000, 2.0f, 1.220703125f, 32767, 32767 * 65536, 0xFFFF},
        ConversionCase{"DoubleGainClampsLow", -20000, 2.0f, -1.220703125f, -32768, std::numeric_limits<std::int32_t>::min(), 0x0000},
        ConversionCase{"TruncatesTowardZero", -1, 0.5f, -1.0f / 65536.0f, 0, 0, 0x8000},
        ConversionCase{"I16SkipsScalingNearUnity", 10000, 1.0005f, 10000.0f / 32768.0f * 1.0005f, 10000, 10005 * 65536, 0xA715},
        ConversionCase{"I16ScalesBeyondTolerance", 10000, 1.002f, 10000.0f / 32768.0f * 1.002f, 10020, 10020 * 65536, 10020 ^ 0x8000},
        ConversionCase{"I16UnityEdgeBelow", 10000, 0.999f, 10000.0f / 32768.0f * 0.999f, 10000, 9990 * 65536, 9990 ^ 0x8000},
        ConversionCase{"I16UnityEdgeAbove", 10000, 1.001f, 10000.0f / 32768.0f * 1.001f, 10010, 10010 * 65536, 10010 ^ 0x8000},
        ConversionCase{"NotANumberVolume", 1234, kNaN, kNaN, 1234, 0, 0x8000},
        ConversionCase{"ZeroVolumeIsSilence", 1234, 0.0f, 0.0f, 0, 0, 0x8000},
        ConversionCase{"F32ReachesMinusTwoUnclamped", -32768, 2.0f, -2.0f, -32768, std::numeric_limits<std::int32_t>::min(), 0x0000},
        ConversionCase{"F32ReachesJustBelowTwo", 32767, 2.0f, 1.99993896484375f, 32767, 32767 * 65536, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// Silence is 0 for the signed and float formats but the midpoint 0x8000 for u16. The flag is set
// by a call that found no samples, so it means that the output has pulled, not that sound was
// heard.
TEST_F(CallbackFixture, EmptyRingPlaysSilenceOfEachFormatAndMarksStarted) {
    EXPECT_EQ(play<float>(&audio_output_callback_f32, 300, 9.0f), std::vector<float>(300, 0.0f));
    EXPECT_TRUE(started_->load());
    EXPECT_EQ(play<std::int16_t>(&audio_output_callback_i16, 300, 9), std::vector<std::int16_t>(300, 0));
    EXPECT_EQ(play<std::int32_t>(&audio_output_callback_i32, 300, 9), std::vector<std::int32_t>(300, 0));
    EXPECT_EQ(play<std::uint16_t>(&audio_output_callback_u16, 300, 9), std::vector<std::uint16_t>(300, 0x8000));
}

// The ramp exposes a sample lost, repeated or swapped at a chunk border, which a constant would
// hide. No volume is set, so the exact values also rely on a fresh volume being 1.
TEST_F(CallbackFixture, UnderrunConvertsWhatWaitsThenSilenceAcrossChunks) {
    fill_ramp(700);
    const auto f32 = play<float>(&audio_output_callback_f32, 1000, 9.0f);
    for (std::size_t i = 0; i < 700; ++i) ASSERT_FLOAT_EQ(f32[i], static_cast<float>(i + 1) / 32768.0f) << i;
    for (std::size_t i = 700; i < 1000; ++i) ASSERT_EQ(f32[i], 0.0f) << i;
    EXPECT_EQ(left(), 0u);

    fill_ramp(700);
    const auto i16 = play<std::int16_t>(&audio_output_callback_i16, 1000, 9);
    for (std::size_t i = 0; i < 700; ++i) ASSERT_EQ(i16[i], static_cast<std::int16_t>(i + 1)) << i;
    for (std::size_t i = 700; i < 1000; ++i) ASSERT_EQ(i16[i], 0) << i;
    EXPECT_EQ(left(), 0u);
}

// The first call plays 100 samples and 412 of silence. If that shortfall were taken off later
// input, the ten new samples would be swallowed and next[0] would be 0.
TEST_F(CallbackFixture, LateSamplesPlayAfterTheSilenceNotInsteadOfIt) {
    fill(100, 7);
    play<std::int32_t>(&audio_output_callback_i32, 512, 9);
    fill(10, 8);
    const auto next = play<std::int32_t>(&audio_output_callback_i32, 16, 9);
    EXPECT_EQ(next[0], 8 * 65536);
    EXPECT_EQ(next[9], 8 * 65536);
    EXPECT_EQ(next[10], 0);
}

// 5000 - 2048 = 2952 samples must stay queued for later calls.
TEST_F(CallbackFixture, LargeBufferDrainsOnlyWhatItNeeds) {
    fill_ramp(5000);
    const auto u16 = play<std::uint16_t>(&audio_output_callback_u16, 2048, 9);
    EXPECT_EQ(left(), 5000u - 2048u);
    EXPECT_EQ(u16[2047], static_cast<std::uint16_t>(2048 ^ 0x8000));
}

// All eight samples are queued before either volume is set, which shows that the gain is applied
// on playing and not on pushing: 1000 becomes 500, then 2000.
TEST_F(CallbackFixture, VolumeChangeTakesEffectAtTheNextCall) {
    fill(8, 1000);
    set_volume(0.5f);
    const auto half = play<std::int16_t>(&audio_output_callback_i16, 4, 9);
    set_volume(2.0f);
    const auto twice = play<std::int16_t>(&audio_output_callback_i16, 4, 9);
    EXPECT_EQ(half, std::vector<std::int16_t>(4, 500));
    EXPECT_EQ(twice, std::vector<std::int16_t>(4, 2000));
}

int g_prepared = 0;

TEST_F(CallbackFixture, ThreadIsPreparedOnceAtTheFirstCall) {
    // The counter outlives the test, so a repeated run in the same process needs it set back.
    g_prepared = 0;
    // Must be in place before the first play, the one call that runs the hook. Both formats share
    // state_, so the second callback finds the thread already prepared.
    state_.prepare_thread = [] { ++g_prepared; };
    play<float>(&audio_output_callback_f32, 16, 0.0f);
    play<std::int16_t>(&audio_output_callback_i16, 16, 0);
    EXPECT_EQ(g_prepared, 1);
}

int g_raised = 0;

// The first function reports whether the task was joined, and the second runs only when it returns
// false.
TEST(AudioThreadPreparation, FallsBackToAboveNormalOnlyWhenTheTaskIsNotJoined) {
    g_raised = 0;
    prepare_realtime_thread([] { return true; }, [] { ++g_raised; });
    EXPECT_EQ(g_raised, 0);
    prepare_realtime_thread([] { return false; }, [] { ++g_raised; });
    EXPECT_EQ(g_raised, 1);
}

TEST(AudioThreadPreparation, RealPreparationIsSafeToRepeatFromSeveralThreads) {
    // Where the multimedia scheduler exists its entry point is resolved once
    // for all threads; elsewhere each thread falls back silently.
    std::thread other([] { prepare_audio_thread(); });
    prepare_audio_thread();
    other.join();
    prepare_audio_thread();
}

class StreamBuild : public CallbackFixture, public ::testing::WithParamInterface<SampleFormat> {};

TEST_P(StreamBuild, RefusedFormatsOpenNoStream) {
    testing::FakeAudioHost host;
    auto& device = *host.device();
    // Taken before the build, so that a handle kept by the refused callback would show as a higher
    // count.
    const long before = ring_.use_count();
    auto stream = build_output_stream_for_format(device, {2, 48000, platform::BufferSize::layer_default()}, GetParam(),
                                                 ring_, volume_, started_);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), platform::unsupported_stream_config_error().message());
    EXPECT_TRUE(device.attempts().empty());
    EXPECT_EQ(ring_.use_count(), before) << "the references taken for the callback are released";
}

// The formats for which there is no callback. They are refused before the device sees an attempt.
INSTANTIATE_TEST_SUITE_P(Unsupported, StreamBuild,
                         ::testing::Values(SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32,
                                           SampleFormat::U64, SampleFormat::F64),
                         [](const auto& info) { return std::string(platform::sample_format_name(info.param)); });

TEST_F(CallbackFixture, BuiltStreamPlaysTheRingAndReleasesItsHandlesWhenDropped) {
    testing::FakeAudioHost host;
    auto& device = *host.device();
    // The baseline must be read before the build, because the stream's callback takes handles of
    // its own.
    const long ring_refs = ring_.use_count(), volume_refs = volume_.use_count(), started_refs = started_.use_count();
    const platform::StreamConfig config{2, 48000, platform::BufferSize::fixed(512)};
    auto stream = build_output_stream_for_format(device, config, SampleFormat::I32, ring_, volume_, started_);
    ASSERT_TRUE(stream) << stream.error().debug();
    ASSERT_TRUE((*stream)->play());
    ASSERT_EQ(device.attempts().size(), 1u);
    EXPECT_EQ(device.attempts()[0].config.buffer_size.fixed_frames, 512u);

    // Six samples for a pull of eight: the last two must come back as silence.
    fill(6, 3);
    auto pulled = device.pull<std::int32_t>(SampleFormat::I32, 8);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(*pulled, (std::vector<std::int32_t>{3 << 16, 3 << 16, 3 << 16, 3 << 16, 3 << 16, 3 << 16, 0, 0}));
    EXPECT_TRUE(started_->load());

    // Without this check, the equalities after the reset would also pass for a stream that held no
    // handle at all.
    EXPECT_GT(ring_.use_count(), ring_refs);
    // Destroys the stream itself, while the surrounding result object stays valid.
    stream->reset();
    EXPECT_EQ(ring_.use_count(), ring_refs);
    EXPECT_EQ(volume_.use_count(), volume_refs);
    EXPECT_EQ(started_.use_count(), started_refs);
}

TEST_F(CallbackFixture, StreamErrorsAreLoggedAsErrors) {
    testing::FakeAudioHost host;
    auto stream = build_output_stream_for_format(*host.device(), {2, 48000, {}}, SampleFormat::F32, ring_, volume_,
                                                 started_);
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(host.device()->report_error(Error("device unplugged")));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Kest-Audio] "), std::string::npos) << log;
    EXPECT_NE(log.find("device unplugged"), std::string::npos) << log;
}

}  // namespace
}  // namespace kest
