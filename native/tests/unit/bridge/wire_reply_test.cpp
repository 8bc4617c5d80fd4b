/*
 * Pins the exact bytes of the replies built by the encode functions. A success is a 0x00 byte
 * followed by the payload, if there is one; a failure is 0x01 followed by a counted error text.
 * The encoders run while the parameter table is built, so the test body only compares the two byte
 * strings.
 */
#include "bridge/wire_reply.h"

#include <gtest/gtest.h>

namespace kest::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ReplyCase {
    const char* name;
    Reply reply;
    Bytes expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Encoding, IsByteExact) { EXPECT_EQ(GetParam().reply, GetParam().expected); }

// Numbers and counts are little-endian: 1920 is 0x0780 and becomes 80 07 00 00 after the element
// count of 2. In the error row the count is 19: "a", two newlines, "Caused by:", a newline, four
// spaces and "b" (1 + 2 + 10 + 1 + 4 + 1).
INSTANTIATE_TEST_SUITE_P(
    Cases, Encoding,
    ::testing::Values(
        ReplyCase{"Unit", encode_unit(), {0x00}},
        ReplyCase{"BoolTrue", encode_bool(true), {0x00, 0x01}},
        ReplyCase{"ResultUnitOk", encode_result_unit({}), {0x00}},
        ReplyCase{"ResultByteFalse", encode_result_byte(false), {0x00, 0x00}},
        ReplyCase{"TextureSeven", encode_result_int64(7), {0x00, 7, 0, 0, 0, 0, 0, 0, 0}},
        ReplyCase{"TextureMinusOne",
                  encode_result_int64(-1),
                  {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        ReplyCase{"Dimensions1080p",
                  encode_result_int32_list(std::vector<std::int32_t>{1920, 1080}),
                  {0x00, 0x02, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00}},
        ReplyCase{"UnsignedBitsKept",
                  encode_result_int32_list(std::vector<std::int32_t>{static_cast<std::int32_t>(0xFFFFFFFFu), 0}),
                  {0x00, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        ReplyCase{"String", encode_string("Hi"), {0x00, 2, 0, 0, 0, 'H', 'i'}},
        ReplyCase{"ErrorWithCause",
                  encode_result_byte(std::unexpected(Error("b").context("a"))),
                  {0x01, 19, 0, 0, 0, 'a', '\n', '\n', 'C', 'a', 'u', 's', 'e', 'd', ' ', 'b', 'y', ':', '\n', ' ',
                   ' ', ' ', ' ', 'b'}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest::bridge
