/*
 * Checks how WireReader takes typed values out of a raw buffer, and how two free functions,
 * is_valid_utf8 and parse_port_number, judge their input. Most reader tests build a buffer through
 * reader_over, call the read methods in sequence and finish with end(), which accepts the message
 * once the read position matches the data length. Each read moves a shared position forward, so
 * the calls must follow the byte layout. The UTF-8 and port checks are table-driven, with one
 * generated test per row.
 */
#include "bridge/wire_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "bridge/async_jobs.h"
#include "bridge/runtime.h"

namespace kest::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A reader over a copy of the bytes in a buffer of the library's allocator.
WireReader reader_over(const Bytes& bytes, std::int32_t extra_capacity = 0) {
    // Capacity and length stay separate: create takes the allocated size first and the number of
    // meaningful bytes second, and extra_capacity widens only the first.
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::uint8_t* buffer = allocate_buffer(length + extra_capacity);
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    auto reader = WireReader::create(buffer, length + extra_capacity, length);
    EXPECT_TRUE(reader.has_value());
    return std::move(*reader);
}

TEST(WireReader, ReadsEveryTypeLittleEndianInOrder) {
    // The layout is 31 bytes: u8, bool, u16, i32, i64, f32, then a string and a byte list that
    // each begin with a four-byte count. Low bytes come first, so 0x34 0x12 reads as 0x1234 and 00
    // 00 80 3F as 1.0f.
    WireReader r = reader_over({0xAB, 0x02, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                0x07, 0x80, 0x00, 0x00, 0x80, 0x3F, 0x02, 0x00, 0x00, 0x00, 0xC3, 0xA9, 0x01,
                                0x00, 0x00, 0x00, 0xFF});
    EXPECT_EQ(r.read_u8(), 0xAB);
    // The byte here is 0x02, so a reader that accepted only 1 as true would fail.
    EXPECT_EQ(r.read_bool(), true);
    EXPECT_EQ(r.read_u16(), 0x1234);
    EXPECT_EQ(r.read_i32(), -2);
    EXPECT_EQ(r.read_i64(), static_cast<std::int64_t>(0x8007060504030201ULL));
    EXPECT_EQ(r.read_f32(), 1.0f);
    EXPECT_EQ(r.read_string(), std::string("\xC3\xA9"));
    EXPECT_EQ(r.decode_byte_vec(), Bytes{0xFF});
    // Passes only because the reads above consumed exactly the whole buffer.
    EXPECT_TRUE(r.end().has_value());
}

TEST(WireReader, BoolIsTrueForEveryNonZeroByte) {
    for (std::uint8_t byte : {1, 2, 127, 255}) {
        WireReader r = reader_over({byte});
        EXPECT_EQ(r.read_bool(), true) << int(byte);
    }
    WireReader zero = reader_over({0});
    EXPECT_EQ(zero.read_bool(), false);
}

TEST(WireReader, EmptyStringUsesFourBytes) {
    WireReader r = reader_over({0, 0, 0, 0});
    EXPECT_EQ(r.read_string(), std::string());
    // The position shows that the zero count itself was consumed, although no text follows it.
    EXPECT_EQ(r.position(), 4u);
    EXPECT_TRUE(r.end().has_value());
}

TEST(WireReader, ReadsMayUseCapacityButEndChecksTheDataLength) {
    Bytes bytes{1, 0, 0, 0, 'x'};
    std::uint8_t* buffer = allocate_buffer(5);
    std::memcpy(buffer, bytes.data(), 5);
    // Five bytes are allocated but only four are declared as data. The count of 1 fills those
    // four, so the 'x' lies beyond the data yet inside the capacity: the read succeeds, and end()
    // then finds position 5 against length 4.
    auto r = WireReader::create(buffer, 5, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->read_string(), std::string("x"));
    EXPECT_FALSE(r->end().has_value());
}

TEST(WireReader, FailsRatherThanReadPastTheCapacity) {
    WireReader count = reader_over({1, 0, 0});
    EXPECT_FALSE(count.read_i32().has_value());
    // The count is 0x7FFFFFFF with two bytes behind it. It has to be compared with what remains
    // before anything is copied.
    WireReader list = reader_over({0xFF, 0xFF, 0xFF, 0x7F, 1, 2});
    EXPECT_FALSE(list.decode_byte_vec().has_value());
    // The same four-byte count read as signed is -1, which must be an error and not an empty list.
    WireReader negative = reader_over({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(negative.decode_byte_vec().has_value());
}

TEST(WireReader, RefusesBadBuffers) {
    // A null pointer is refused with a negative or a positive capacity. With capacity 0 it is a
    // valid empty message, and end() succeeds at once.
    EXPECT_FALSE(WireReader::create(nullptr, -1, 0).has_value());
    EXPECT_FALSE(WireReader::create(nullptr, 8, 0).has_value());
    auto empty = WireReader::create(nullptr, 0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->end().has_value());
}

// The name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct Utf8Case {
    const char* name;
    Bytes bytes;
    bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, IsCheckedAsAWhole) { EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid); }

// The rows sit on both sides of the limits. F4 8F BF BF is U+10FFFF, the last code point, while F4
// 90 80 80 would be U+110000. C0 AF and E0 80 AF are longer spellings of '/', and ED A0 80 is the
// surrogate U+D800.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8,
                         ::testing::Values(Utf8Case{"Ascii", {'a', 'b'}, true},
                                           Utf8Case{"TwoByte", {0xC3, 0xA9}, true},
                                           Utf8Case{"ThreeByte", {0xE2, 0x82, 0xAC}, true},
                                           Utf8Case{"FourByteMax", {0xF4, 0x8F, 0xBF, 0xBF}, true},
                                           Utf8Case{"Nul", {0x00}, true},
                                           Utf8Case{"LoneContinuation", {0x80}, false},
                                           Utf8Case{"TruncatedAtEnd", {'a', 0xE2, 0x82}, false},
                                           Utf8Case{"BadContinuation", {0xC3, 0x28}, false},
                                           Utf8Case{"OverlongTwo", {0xC0, 0xAF}, false},
                                           Utf8Case{"OverlongThree", {0xE0, 0x80, 0xAF}, false},
                                           Utf8Case{"Surrogate", {0xED, 0xA0, 0x80}, false},
                                           Utf8Case{"AboveMax", {0xF4, 0x90, 0x80, 0x80}, false},
                                           Utf8Case{"FiveByteLead", {0xF8, 0x88, 0x80, 0x80, 0x80}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty port means the text must be rejected.
struct PortCase {
    const char* text;
    std::optional<std::int64_t> port;
};

class PortNumber : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortNumber, ParsesOnlyPlainDecimal) {
    const auto parsed = parse_port_number(GetParam().text);
    if (GetParam().port) {
        ASSERT_TRUE(parsed.has_value()) << GetParam().text;
        EXPECT_EQ(*parsed, *GetParam().port);
    } else {
        EXPECT_FALSE(parsed.has_value()) << GetParam().text;
    }
}

// One leading sign and leading zeros are accepted, but spaces, a newline, a second sign or an
// exponent are not. The limit is the signed 64-bit range, not the range of real ports: -1 parses,
// and 9223372036854775808 fails because it is one above INT64_MAX.
INSTANTIATE_TEST_SUITE_P(Texts, PortNumber,
                         ::testing::Values(PortCase{"12345", 12345}, PortCase{"+12345", 12345}, PortCase{"-1", -1},
                                           PortCase{"0", 0}, PortCase{"007", 7},
                                           PortCase{"9223372036854775807", INT64_MAX},
                                           PortCase{"-9223372036854775808", INT64_MIN},
                                           PortCase{"9223372036854775808", std::nullopt},
                                           PortCase{"", std::nullopt}, PortCase{"+", std::nullopt},
                                           PortCase{"+-1", std::nullopt}, PortCase{"-+1", std::nullopt},
                                           PortCase{" 1", std::nullopt}, PortCase{"1\n", std::nullopt},
                                           PortCase{"1e3", std::nullopt}));

}  // namespace
}  // namespace kest::bridge
