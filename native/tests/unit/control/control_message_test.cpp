#include "scrcpy/control/control_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

Bytes slice(const ControlMessage& message, std::size_t offset, std::size_t length) {
    return Bytes(message.begin() + static_cast<std::ptrdiff_t>(offset),
                 message.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

struct PressureCase {
    float pressure;
    std::uint16_t expected;
};

class PressureFixedPoint : public ::testing::TestWithParam<PressureCase> {};

TEST_P(PressureFixedPoint, ClampsScalesAndRounds) {
    EXPECT_EQ(pressure_to_fixed(GetParam().pressure), GetParam().expected) << GetParam().pressure;
}

INSTANTIATE_TEST_SUITE_P(
    Values, PressureFixedPoint,
    ::testing::Values(PressureCase{0.5f, 0x8000}, PressureCase{0.25f, 0x4000}, PressureCase{1.0f, 0xFFFF},
                      PressureCase{7.5f, 0xFFFF}, PressureCase{std::numeric_limits<float>::infinity(), 0xFFFF},
                      PressureCase{0.0f, 0}, PressureCase{-0.3f, 0},
                      PressureCase{-std::numeric_limits<float>::infinity(), 0},
                      PressureCase{std::numeric_limits<float>::quiet_NaN(), 0}));

struct ScrollCase {
    float amount;
    std::int16_t expected;
};

class ScrollFixedPoint : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(ScrollFixedPoint, DividesBySixteenClampsAndRounds) {
    EXPECT_EQ(scroll_to_fixed(GetParam().amount), GetParam().expected) << GetParam().amount;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScrollFixedPoint,
    ::testing::Values(ScrollCase{16.0f, 0x7FFF}, ScrollCase{-16.0f, -32767}, ScrollCase{8.0f, 0x4000},
                      ScrollCase{-8.0f, -0x4000}, ScrollCase{1.0f, 0x0800}, ScrollCase{100.0f, 0x7FFF},
                      ScrollCase{-100.0f, -32767}, ScrollCase{0.0f, 0},
                      ScrollCase{std::numeric_limits<float>::quiet_NaN(), 0},
                      ScrollCase{std::numeric_limits<float>::infinity(), 0x7FFF}));

// Each encoder against the exact bytes the device expects.
struct EncodingCase {
    const char* name;
    ControlMessage message;
    Bytes expected;
};

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, ProducesExactBytes) { EXPECT_THAT(GetParam().message, ElementsAreArray(GetParam().expected)); }

INSTANTIATE_TEST_SUITE_P(
    Messages, Encoding,
    ::testing::Values(
        EncodingCase{"keycode", encode_inject_keycode(1, 0x11223344, -1, 0x00010203),
                     {0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x02, 0x03}},
        EncodingCase{"empty_text", encode_inject_text(""), {0x01, 0x00, 0x00, 0x00, 0x00}},
        EncodingCase{"text_counts_utf8_bytes", encode_inject_text("h\xC3\xA9llo"),
                     {0x01, 0x00, 0x00, 0x00, 0x06, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}},
        EncodingCase{"touch",
                     encode_inject_touch({.action = 2,
                                          .pointer_id = -1,
                                          .x = -1,
                                          .y = 0x00000102,
                                          .screen_width = 1080,
                                          .screen_height = 2400,
                                          .pressure = 0.5f,
                                          .action_button = 1,
                                          .buttons = 0x7FFFFFFF}),
                     {0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                      0x01, 0x02, 0x04, 0x38, 0x09, 0x60, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"scroll",
                     encode_inject_scroll({.x = 10,
                                           .y = -2,
                                           .screen_width = 720,
                                           .screen_height = 1280,
                                           .horizontal = 16.0f,
                                           .vertical = -16.0f,
                                           .buttons = 4}),
                     {0x03, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFE, 0x02, 0xD0, 0x05, 0x00, 0x7F, 0xFF, 0x80,
                      0x01, 0x00, 0x00, 0x00, 0x04}},
        EncodingCase{"back", encode_back_or_screen_on(1), {0x04, 0x01}},
        EncodingCase{"empty_app_name", encode_start_app(""), {0x10, 0x00}},
        EncodingCase{"app_name", encode_start_app("org.x"), {0x10, 0x05, 'o', 'r', 'g', '.', 'x'}},
        EncodingCase{"reset_video", encode_reset_video(), {0x11}},
        EncodingCase{"resize", encode_resize_display(1080, 2400, false), {0x12, 0x04, 0x38, 0x09, 0x60, 0x11}},
        EncodingCase{"resize_flex", encode_resize_display(1080, 2400, true), {0x15, 0x04, 0x38, 0x09, 0x60, 0x11}},
        EncodingCase{"raw", encode_raw(Bytes{0xDE, 0xAD, 0x00}), {0xDE, 0xAD, 0x00}},
        EncodingCase{"empty_raw", encode_raw({}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartApp, LongNameIsCutAtByte255EvenInsideACharacter) {
    // 254 ASCII bytes and then a two-byte character: the cut splits it.
    const std::string name = std::string(254, 'a') + "\xC3\xA9" + std::string(44, 'b');
    const ControlMessage message = encode_start_app(name);
    ASSERT_EQ(message.size(), 257u);
    EXPECT_EQ(message[1], 0xFF);
    EXPECT_EQ(message[255], 'a');
    EXPECT_EQ(message[256], 0xC3);
}

TEST(InjectText, LongTextIsNeverCut) {
    const std::string text(70000, 'z');
    const ControlMessage message = encode_inject_text(text);
    ASSERT_EQ(message.size(), 5u + text.size());
    EXPECT_THAT(slice(message, 1, 4), ElementsAreArray(Bytes{0x00, 0x01, 0x11, 0x70}));
    EXPECT_EQ(message.back(), 'z');
}

TEST(InjectTouch, PressureLandsAtItsOffset) {
    const ControlMessage message = encode_inject_touch({.pressure = 0.25f});
    ASSERT_EQ(message.size(), 32u);
    EXPECT_THAT(slice(message, 22, 2), ElementsAreArray(Bytes{0x40, 0x00}));
}

}  // namespace
}  // namespace kest
