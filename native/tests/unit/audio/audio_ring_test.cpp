/*
 * Checks the ring that carries 16-bit samples from a producer to a consumer behind a mutex, and
 * the trimming that limits how many may wait. The tests push numbered ramps, so that the values
 * read back show both which samples survived and in what order. They cover partial reads and
 * pushes, positions that wrap, and ends destroyed at different times. The trimming cases call
 * trim_latency once after the pushes and look at what is left.
 */
#include "scrcpy/audio/audio_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kest {
namespace {

// Values wrap at 30000 to stay within 16 bits and are not negative. The ramps used here are
// shorter than that, so no value occurs twice in one of them.
std::vector<std::int16_t> ramp(std::size_t count, int first = 0) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((first + static_cast<int>(i)) % 30000);
    return samples;
}

// ends must be declared before consumer, whose initializer moves the consumer end out of it. After
// that, only ends.producer may be used.
struct Ring {
    AudioRingEnds ends = AudioRingEnds::create();
    Mutexed<AudioConsumer> consumer{std::move(ends.consumer)};
    std::atomic<bool> started{false};
};

TEST(AudioRing, ReadReturnsWhatWaitsOldestFirst) {
    Ring ring;
    EXPECT_EQ(ring.ends.producer.push(ramp(300)), 300u);
    // A ramp contains no -1, so this value marks the places that the read left untouched.
    std::vector<std::int16_t> out(512, -1);
    EXPECT_EQ(ring.consumer.lock()->read(out), 300u);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 300), ramp(300));
    EXPECT_EQ(out[300], -1) << "nothing is written past what was read";
    EXPECT_EQ(ring.ends.producer.occupancy(), 0u);
}

// The ring has room for 14,400 samples, so 1,600 of the 16,000 are turned away. The return value
// is the caller's only sign of that here.
TEST(AudioRing, PushStoresOnlyWhatFits) {
    Ring ring;
    EXPECT_EQ(ring.ends.producer.push(ramp(16000)), kAudioRingCapacity);
    EXPECT_EQ(ring.ends.producer.push(ramp(10)), 0u) << "a full ring stores nothing";
    std::vector<std::int16_t> out(kAudioRingCapacity);
    EXPECT_EQ(ring.consumer.lock()->read(out), kAudioRingCapacity);
    EXPECT_EQ(out, ramp(kAudioRingCapacity)) << "the first samples are kept, the surplus is dropped";
}

TEST(AudioRing, PositionsWrapAcrossBothLaps) {
    Ring ring;
    // Walk the positions to 28,790: one full lap of the storage plus 14,390.
    std::vector<std::int16_t> sink(kAudioRingCapacity);
    ASSERT_EQ(ring.ends.producer.push(ramp(kAudioRingCapacity)), kAudioRingCapacity);
    ASSERT_EQ(ring.consumer.lock()->read(sink), kAudioRingCapacity);
    ASSERT_EQ(ring.ends.producer.push(ramp(14390)), 14390u);
    // skip moves the read position on just as a read would, only without copying: 14,400 + 14,390
    // = 28,790.
    ASSERT_EQ(ring.consumer.lock()->skip(14390), 14390u);

    // Ten of these go in before position 28,800 and ten after it. They also cross the end of the
    // storage, so both the write and the read have to be split.
    const auto wrapped = ramp(20, 500);
    EXPECT_EQ(ring.ends.producer.push(wrapped), 20u);
    EXPECT_EQ(ring.ends.producer.occupancy(), 20u);
    std::vector<std::int16_t> out(20);
    EXPECT_EQ(ring.consumer.lock()->read(out), 20u);
    EXPECT_EQ(out, wrapped);

    // The write position passed 28,800 and restarted at 10: a full ring must
    // still be told apart from an empty one.
    EXPECT_EQ(ring.ends.producer.push(ramp(kAudioRingCapacity)), kAudioRingCapacity);
    EXPECT_EQ(ring.ends.producer.occupancy(), kAudioRingCapacity);
}

// 100 - 40 leaves 60, so the request for 1000 reports 60 and the next one 0.
TEST(AudioRing, SkipDiscardsAtMostWhatWaits) {
    Ring ring;
    ring.ends.producer.push(ramp(100));
    EXPECT_EQ(ring.consumer.lock()->skip(40), 40u);
    EXPECT_EQ(ring.consumer.lock()->skip(1000), 60u);
    EXPECT_EQ(ring.consumer.lock()->skip(1), 0u);
}

TEST(AudioRing, EitherEndMayOutliveTheOther) {
    auto ends = AudioRingEnds::create();
    ends.producer.push(ramp(10));
    {
        auto consumer = std::make_unique<AudioConsumer>(std::move(ends.consumer));
        auto producer = std::make_unique<AudioProducer>(std::move(ends.producer));
        // The producer goes first, with ten samples still waiting, so the storage must live until
        // the consumer is gone as well.
        producer.reset();
        std::vector<std::int16_t> out(10);
        EXPECT_EQ(consumer->read(out), 10u) << "the consumer still reads after the producer is gone";
    }
}

// The flag chooses the limit: before the output has started, more than 4320 waiting samples are
// cut, afterwards only more than 7200. Either way the cut goes down to 4320.
struct TrimCase {
    const char* name;
    bool output_started;
    std::size_t pushed;     // into an empty ring, one push
    std::size_t extra_push;  // a second push after the first, 0 for none
    std::size_t expected_left;
};

class LatencyTrimming : public ::testing::TestWithParam<TrimCase> {};

TEST_P(LatencyTrimming, CutsTheOldestSamplesDownToTheTarget) {
    const auto& c = GetParam();
    Ring ring;
    ring.started = c.output_started;
    const auto first = ramp(c.pushed);
    ring.ends.producer.push(first);
    if (c.extra_push) ring.ends.producer.push(ramp(c.extra_push, 20000));
    trim_latency(ring.ends.producer, ring.consumer, ring.started);

    // Must come before the read below, which empties the ring.
    EXPECT_EQ(ring.ends.producer.occupancy(), c.expected_left);
    // What is left is the newest audio, in order.
    const std::size_t stored = std::min(c.pushed, kAudioRingCapacity);
    std::vector<std::int16_t> out(c.expected_left);
    ring.consumer.lock()->read(out);
    if (!out.empty() && c.extra_push == 0) {
        // With 5000 pushed and 4320 left, the front must be first[680]. With 16,000 pushed only
        // 14,400 were stored, so it is first[10080].
        EXPECT_EQ(out.front(), first[stored - c.expected_left]);
    }
}

// One sample over the limit, 7201, drops 2881 samples rather than one, which leaves room before
// the next cut. In the last case the ring is already full, so the extra push stores nothing and
// trimming has to work on the 14,400 samples of the first.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, LatencyTrimming,
    ::testing::Values(TrimCase{"BeforeOutput5000KeepsTarget", false, 5000, 0, 4320},
                      TrimCase{"BeforeOutputAtTargetUntouched", false, 4320, 0, 4320},
                      TrimCase{"BeforeOutputBelowTargetUntouched", false, 100, 0, 100},
                      TrimCase{"PlayingAtThresholdUntouched", true, 7200, 0, 7200},
                      TrimCase{"PlayingOneAboveThresholdCutToTarget", true, 7201, 0, 4320},
                      TrimCase{"PlayingBetweenTargetAndThresholdUntouched", true, 5000, 0, 5000},
                      TrimCase{"OverfullPushCutToTarget", false, 16000, 0, 4320},
                      TrimCase{"PushIntoFullRingStillTrims", true, kAudioRingCapacity, 100, 4320}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest
