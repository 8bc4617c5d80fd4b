/*
 * Compares encoded control messages with the exact bytes expected on the wire, then checks the
 * limits on text and app names, the conversion of floats to 16-bit fixed point, and the value
 * behaviour of the message container. The encoding table runs as one parameterized test, with a
 * named case for each message. Numbers wider than a byte are written most significant byte first.
 */
#include "scrcpy/control/control_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kest::control {
namespace {

struct MessageCase {
    const char* name;
    ControlMessage message;
    ControlMessage expected;
};

// GoogleTest finds this by the argument's type and so must see it in the same namespace; a failing
// case then prints its name instead of a dump of its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Encoding, IsByteExact) { EXPECT_EQ(GetParam().message, GetParam().expected); }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The sample values make byte order and width visible: 1080 is 0x0438, 2400 is 0x0960, and -1
// fills its field with 0xFF, four bytes for a keycode's repeat and eight for a touch's pointer.
// The text length counts bytes, so five characters with one two-byte letter give 6. Scroll amounts
// of 16 and -16 become 0x7FFF and 0x8001. The two resize forms differ in the first byte and both
// end in 0x11, the byte that ResetVideo sends.
INSTANTIATE_TEST_SUITE_P(
    Messages, Encoding,
    ::testing::Values(
        MessageCase{"Keycode", encode_inject_keycode(1, 4, -1, 0x1000),
                    {0x00, 0x01, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0}},
        MessageCase{"EmptyText", encode_inject_text(""), {0x01, 0, 0, 0, 0}},
        MessageCase{"TextCountsBytes", encode_inject_text("h\xC3\xA9llo"),
                    {0x01, 0, 0, 0, 6, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}},
        MessageCase{"Touch", encode_inject_touch(0, -1, -1, 2, 1080, 2400, 0.5f, 1, 2),
                    {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2,
                     0x04, 0x38, 0x09, 0x60, 0x80, 0x00, 0, 0, 0, 1, 0, 0, 0, 2}},
        MessageCase{"Scroll", encode_inject_scroll(1, 2, 3, 4, 16.0f, -16.0f, 5),
                    {0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0x7F, 0xFF, 0x80, 0x01, 0, 0, 0, 5}},
        MessageCase{"Back", encode_back_or_screen_on(1), {0x04, 0x01}},
        MessageCase{"EmptyAppName", encode_start_app(""), {0x10, 0x00}},
        MessageCase{"ResetVideo", encode_reset_video(), {0x11}},
        MessageCase{"Resize", encode_resize_display(1080, 2400, false), {0x12, 0x04, 0x38, 0x09, 0x60, 0x11}},
        MessageCase{"ResizeFlex", encode_resize_display(1080, 2400, true), {0x15, 0x04, 0x38, 0x09, 0x60, 0x11}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartApp, CutsLongNamesAtByte255) {
    const ControlMessage message = encode_start_app(std::string(300, 'n'));
    // Two leading bytes plus the 255 that are kept; the length field is a single byte, so 0xFF is
    // the most it can state.
    ASSERT_EQ(message.size(), 257u);
    EXPECT_EQ(message[1], 0xFF);
}

TEST(StartApp, CutFallsAtByte255EvenInsideACharacter) {
    // 254 ASCII bytes, then a two-byte character: the cut splits it.
    const ControlMessage message = encode_start_app(std::string(254, 'a') + "\xC3\xA9" + std::string(44, 'b'));
    ASSERT_EQ(message.size(), 257u);
    // Index 256 is the last byte: 2 leading bytes, 254 letters, then the first half of the split
    // character.
    EXPECT_EQ(message[256], 0xC3);
}

TEST(InjectText, LongTextIsNeverCut) {
    const ControlMessage message = encode_inject_text(std::string(70000, 'z'));
    ASSERT_EQ(message.size(), 70005u);
    // Text has a four-byte length, so 70,000 fits as 0x00011170 and nothing is cut.
    EXPECT_EQ(ControlMessage(message.begin() + 1, message.begin() + 5), (ControlMessage{0x00, 0x01, 0x11, 0x70}));
    EXPECT_EQ(message.back(), 'z');
}

TEST(ControlMessageBytes, CopiesAndMovesKeepTheBytesInlineAndBeyondTheInlineRoom) {
    // With the 5 leading bytes these give messages of 5, 32, 33 and 305 bytes.
    for (const std::size_t length : {std::size_t{0}, std::size_t{27}, std::size_t{28}, std::size_t{300}}) {
        const ControlMessage original = encode_inject_text(std::string(length, 'q'));
        ASSERT_EQ(original.size(), 5 + length) << length;
        ControlMessage copy = original;
        EXPECT_EQ(copy, original) << length;
        ControlMessage moved = std::move(copy);
        EXPECT_EQ(moved, original) << length;
        ControlMessage assigned{0x11};
        // The target goes from one byte to the full message and back to one, so assignment must
        // both grow and shrink without leaving old bytes behind.
        assigned = original;
        EXPECT_EQ(assigned, original) << length;
        assigned = encode_reset_video();
        EXPECT_EQ(assigned, ControlMessage{0x11}) << length;
        // Appending to the moved message must not touch the original, which shows that the copy it
        // came from had its own bytes.
        moved.push_back(0x7E);
        EXPECT_EQ(moved.size(), original.size() + 1) << length;
        EXPECT_EQ(moved.back(), 0x7E) << length;
        EXPECT_TRUE(std::equal(original.begin(), original.end(), moved.begin())) << length;
    }
}

struct FixedCase {
    float in;
    int out;
};

// Input is held to 0..1 and scaled to 16 bits. At a full scale of 65535, 0.25 gives 16383.75,
// which rounds to 0x4000. NaN has its own row because it passes no ordinary range comparison and
// converting it to an integer is undefined.
TEST(Pressure, ClampsScalesAndRounds) {
    for (const FixedCase c : {FixedCase{0.5f, 0x8000}, FixedCase{0.25f, 0x4000}, FixedCase{1.0f, 0xFFFF},
                              FixedCase{7.0f, 0xFFFF}, FixedCase{-0.5f, 0}, FixedCase{kNaN, 0},
                              FixedCase{kInf, 0xFFFF}, FixedCase{-kInf, 0}}) {
        EXPECT_EQ(pressure_to_fixed(c.in), c.out) << c.in;
    }
}

// The range is -16..16 and the result is symmetric, so -16 gives -32767 and not -32768. For 8.0,
// half of 32767 is 16383.5, which rounds to 0x4000.
TEST(Scroll, ClampsScalesAndRounds) {
    for (const FixedCase c : {FixedCase{16.0f, 32767}, FixedCase{-16.0f, -32767}, FixedCase{8.0f, 0x4000},
                              FixedCase{1.0f, 0x0800}, FixedCase{100.0f, 32767}, FixedCase{-100.0f, -32767},
                              FixedCase{kNaN, 0}, FixedCase{kInf, 32767}, FixedCase{-kInf, -32767}}) {
        EXPECT_EQ(scroll_to_fixed(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace kest::control
