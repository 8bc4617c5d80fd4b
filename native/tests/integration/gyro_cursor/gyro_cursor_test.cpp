// The cursor capture exports as the host calls them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kest_lib_corvane.h"

namespace {

struct Position {
    std::int32_t x;
    std::int32_t y;
};

// Starts from -12345, a coordinate no case expects, so a call that answers true without writing
// shows up as a mismatch in the caller.
Position pointer_position() {
    Position p{-12345, -12345};
    EXPECT_TRUE(kest_gyro_cursor_get_pos(&p.x, &p.y));
    return p;
}

// Each case starts and ends with the pointer free.
class GyroCursor : public ::testing::Test {
protected:
    // Clears a lock left by whatever ran earlier in the process. It relies on unlocking a free
    // pointer being harmless, which LockedFlagFollowsLockAndUnlock checks.
    void SetUp() override { kest_gyro_cursor_unlock(); }
    void TearDown() override { kest_gyro_cursor_unlock(); }
};

struct CentreCase {
    const char* name;
    std::int32_t left, top, right, bottom;
    Position expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

class LockCentres : public GyroCursor, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(LockCentres, PointerSitsInTheMiddle) {
    const CentreCase& c = GetParam();
    // Parks the pointer away from the expected centres, so a lock that does not move it cannot
    // pass by chance.
    ASSERT_TRUE(kest_gyro_cursor_recenter(7, 9));
    EXPECT_TRUE(kest_gyro_cursor_lock(c.left, c.top, c.right, c.bottom));
    const Position p = pointer_position();
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
}

// The centre is (left + right) / 2 in integer arithmetic, rounded toward zero. OddSizes gives (100
// + 201) / 2 = 150 and (100 + 301) / 2 = 200; AroundOrigin gives -1 / 2 = 0, where rounding down
// would give -1.
INSTANTIATE_TEST_SUITE_P(Cases, LockCentres,
                         ::testing::Values(CentreCase{"FullHd", 0, 0, 1920, 1080, {960, 540}},
                                           CentreCase{"AroundOrigin", -1, -1, 0, 0, {0, 0}},
                                           CentreCase{"OddSizes", 100, 100, 201, 301, {150, 200}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GyroCursor, LockConfinesUntilUnlock) {
    kest_gyro_cursor_lock(100, 100, 200, 200);
    // The move succeeds but is clamped. The right and bottom edges are exclusive, so with edges at
    // 200 the furthest reachable point is 199, 199.
    EXPECT_TRUE(kest_gyro_cursor_recenter(500, 500));
    Position p = pointer_position();
    EXPECT_EQ(p.x, 199);
    EXPECT_EQ(p.y, 199);

    kest_gyro_cursor_unlock();
    // The same request now arrives unclamped, which ties the earlier clamp to the lock and not to
    // the size of the screen.
    EXPECT_TRUE(kest_gyro_cursor_recenter(500, 500));
    p = pointer_position();
    EXPECT_EQ(p.x, 500);
    EXPECT_EQ(p.y, 500);
}

TEST_F(GyroCursor, RecenterMovesThePointer) {
    EXPECT_TRUE(kest_gyro_cursor_recenter(321, 123));
    const Position p = pointer_position();
    EXPECT_EQ(p.x, 321);
    EXPECT_EQ(p.y, 123);
}

TEST_F(GyroCursor, LockedFlagFollowsLockAndUnlock) {
    EXPECT_FALSE(kest_gyro_cursor_is_locked());
    EXPECT_TRUE(kest_gyro_cursor_lock(0, 0, 1920, 1080));
    EXPECT_TRUE(kest_gyro_cursor_is_locked());
    // A second lock replaces the first without an unlock in between. Locks do not nest: the single
    // unlock below is enough to clear the flag.
    EXPECT_TRUE(kest_gyro_cursor_lock(0, 0, 800, 600));
    EXPECT_TRUE(kest_gyro_cursor_recenter(10, 10));
    EXPECT_TRUE(kest_gyro_cursor_is_locked());
    EXPECT_TRUE(kest_gyro_cursor_unlock());
    EXPECT_FALSE(kest_gyro_cursor_is_locked());
    EXPECT_TRUE(kest_gyro_cursor_unlock());
    EXPECT_FALSE(kest_gyro_cursor_is_locked());
}

struct NullCase {
    const char* name;
    bool pass_x;
    bool pass_y;
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class GetPosNull : public GyroCursor, public ::testing::WithParamInterface<NullCase> {};

TEST_P(GetPosNull, AnswersFalseAndWritesNothing) {
    // Gives the pointer a known position different from -7 and -8, so a write through the one
    // valid argument would be noticed.
    ASSERT_TRUE(kest_gyro_cursor_recenter(40, 50));
    std::int32_t x = -7;
    std::int32_t y = -8;
    EXPECT_FALSE(kest_gyro_cursor_get_pos(GetParam().pass_x ? &x : nullptr, GetParam().pass_y ? &y : nullptr));
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, -8);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPosNull,
                         ::testing::Values(NullCase{"NullX", false, true}, NullCase{"NullY", true, false},
                                           NullCase{"BothNull", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
