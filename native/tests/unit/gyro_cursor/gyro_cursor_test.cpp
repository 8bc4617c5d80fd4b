// The capture functions against the platform's real pointer state: the
// display counter is read by raising and lowering it once.
#include "gyro_cursor/gyro_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kest_lib_corvane.h"
#include "platform/cursor.h"

namespace kest {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

struct CentreCase {
    const char* name;
    platform::CursorRect rect;
    platform::CursorPoint centre;
};

void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

class CaptureCentre : public ::testing::TestWithParam<CentreCase> {};

TEST_P(CaptureCentre, RoundsTowardZeroWithoutOverflow) {
    const platform::CursorPoint centre = gyro_cursor::capture_centre(GetParam().rect);
    EXPECT_EQ(centre.x, GetParam().centre.x);
    EXPECT_EQ(centre.y, GetParam().centre.y);
}

// Each centre is the sum of opposite edges halved toward zero: 1 and 4 give 2, and -3 and 0 give
// -1, where rounding down would give -2. Two edges at the maximum overflow a 32-bit sum, so those
// rows need wider arithmetic. The whole range sums to -1 and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureCentre,
    ::testing::Values(CentreCase{"FullHd", {0, 0, 1920, 1080}, {960, 540}},
                      CentreCase{"OddSumAroundZero", {-1, -1, 0, 0}, {0, 0}},
                      CentreCase{"NegativeOddSum", {-3, -5, 0, 0}, {-1, -2}},
                      CentreCase{"PositiveOddSum", {1, 2, 4, 5}, {2, 3}},
                      CentreCase{"LargestCoordinates", {kMax, kMax, kMax, kMax}, {kMax, kMax}},
                      CentreCase{"SmallestCoordinates", {kMin, kMin, kMin, kMin}, {kMin, kMin}},
                      CentreCase{"WholeRange", {kMin, kMin, kMax, kMax}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The value after the lowering call equals the count before the raising one, so reading leaves the
// counter as it was.
int display_count() {
    platform::show_cursor(true);
    return platform::show_cursor(false);
}

// The counter moves by one per call, so it is stepped to the target from whichever side it is on.
void set_display_count(int target) {
    int count = display_count();
    while (count < target) count = platform::show_cursor(true);
    while (count > target) count = platform::show_cursor(false);
}

// Every case starts unlocked with a known display counter and leaves the
// pointer shown and free for the next.
class CursorCapture : public ::testing::Test {
protected:
    void SetUp() override { release(); }
    void TearDown() override { release(); }

    static void release() {
        // Unlocking comes first because it raises the counter itself, even with no lock held; the
        // reset to zero must follow.
        kest_gyro_cursor_unlock();
        set_display_count(0);
    }
};

struct CounterCase {
    const char* name;
    int start;
    int after_lock;
    int after_unlock;
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class DisplayCounter : public CursorCapture, public ::testing::WithParamInterface<CounterCase> {};

// Lock hides with as few calls as it takes; unlock gives back exactly those
// and one more, then goes on until the pointer shows.
TEST_P(DisplayCounter, LockHidesAndUnlockShowsAgain) {
    const CounterCase& c = GetParam();
    set_display_count(c.start);

    EXPECT_TRUE(kest_gyro_cursor_lock(0, 0, 1920, 1080));
    EXPECT_EQ(display_count(), c.after_lock);
    EXPECT_TRUE(kest_gyro_cursor_unlock());
    EXPECT_EQ(display_count(), c.after_unlock);
}

// From 2, three hides reach -1, and unlock gives back three plus one to end at 3. From -2, lock
// still hides once, to -3; giving back two reaches -1, which is still hidden, so unlock goes on to
// 0.
INSTANTIATE_TEST_SUITE_P(Cases, DisplayCounter,
                         ::testing::Values(CounterCase{"FromZero", 0, -1, 1},
                                           CounterCase{"FromShownTwice", 2, -1, 3},
                                           CounterCase{"FromHiddenByOthers", -2, -3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CursorCapture, SecondLockReplacesTheHideCount) {
    kest_gyro_cursor_lock(0, 0, 1920, 1080);
    kest_gyro_cursor_lock(0, 0, 1920, 1080);
    // The second lock hides once more and records 1, not 2. Unlock therefore raises by two, from
    // -2 to 0; a summed count would end at 1.
    EXPECT_EQ(display_count(), -2);

    kest_gyro_cursor_unlock();
    EXPECT_EQ(display_count(), 0) << "the pointer must be visible again";
    EXPECT_FALSE(kest_gyro_cursor_is_locked());
}

struct UnlockCase {
    const char* name;
    int start;
    int after_unlock;
};

void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }

class UnlockWithoutLock : public CursorCapture, public ::testing::WithParamInterface<UnlockCase> {};

TEST_P(UnlockWithoutLock, StillRaisesTheCounter) {
    set_display_count(GetParam().start);
    EXPECT_TRUE(kest_gyro_cursor_unlock());
    EXPECT_EQ(display_count(), GetParam().after_unlock);
    EXPECT_FALSE(kest_gyro_cursor_is_locked());
}

// With no hides recorded, unlock makes its one extra raise, so 0 becomes 1. From -3 that reaches
// only -2, and it continues until 0.
INSTANTIATE_TEST_SUITE_P(Cases, UnlockWithoutLock,
                         ::testing::Values(UnlockCase{"Shown", 0, 1}, UnlockCase{"HiddenByOthers", -3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CursorCapture, RecenterLeavesCountAndFlagAlone) {
    kest_gyro_cursor_lock(0, 0, 1920, 1080);
    EXPECT_TRUE(kest_gyro_cursor_recenter(10, 20));
    // A change here would put the counter out of step with the hides that unlock gives back.
    EXPECT_EQ(display_count(), -1);
    EXPECT_TRUE(kest_gyro_cursor_is_locked());
}

}  // namespace
}  // namespace kest
