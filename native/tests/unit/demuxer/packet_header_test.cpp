/*
 * Checks how packet headers, size headers and codec ids are decoded and turned into text. Most
 * cases build a header from a 64-bit first word and a 32-bit size, parse it and compare the result
 * with a table row. The same first word is read under three layouts, because the meaning of its
 * top bits depends on the layout. Screen sizes arrive in two forms, a bare eight-byte header and a
 * session packet, and both are held to the same limits.
 */
#include "scrcpy/demuxer/packet_header.h"

#include <gtest/gtest.h>

#include "scrcpy/media_types.h"
#include "support/fake_device_server.h"

namespace kest {
namespace {

using test::kBit61;
using test::kBit62;
using test::kBit63;

PacketHeaderBytes header_of(std::uint64_t first, std::uint32_t size) {
    const auto bytes = test::packet_header(first, size);
    PacketHeaderBytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

struct LayoutCase {
    const char* name;
    std::uint64_t first;
    PacketFields classic;
    PacketFields session;
    PacketFields audio;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type it
// prints.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class HeaderLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(HeaderLayouts, FlagsAndTimeFollowTheLayout) {
    const auto& c = GetParam();
    const auto header = header_of(c.first, 77);
    // The rows carry 0 as the size; the shared 77 is filled in here so that the table need not
    // repeat it.
    auto with_size = [](PacketFields f) {
        f.payload_size = 77;
        return f;
    };
    EXPECT_EQ(parse_video_header(header, VideoLayout::Classic), with_size(c.classic));
    EXPECT_EQ(parse_video_header(header, VideoLayout::Session), with_size(c.session));
    EXPECT_EQ(parse_audio_header(header), with_size(c.audio));
}

// The highest set bit is bit 32, so flags at bits 61 to 63 can be OR-ed in without touching the
// time.
constexpr std::uint64_t kPts = 0x0123456789ULL;

// Classic reads bit 63 as the first flag and bit 62 as the second, and leaves bit 61 in the time.
// Session moves both flags down one place, to bits 62 and 61, and drops bit 63 from the time.
// Audio sets its first flag for bit 63 or bit 62 and drops bit 61.
INSTANTIATE_TEST_SUITE_P(
    Bits, HeaderLayouts,
    ::testing::Values(
        LayoutCase{"NoFlags", kPts, {kPts, 0, false, false}, {kPts, 0, false, false}, {kPts, 0, false, false}},
        LayoutCase{"Bit63", kBit63 | kPts, {kPts, 0, true, false}, {kPts, 0, false, false}, {kPts, 0, true, false}},
        LayoutCase{"Bit62", kBit62 | kPts, {kPts, 0, false, true}, {kPts, 0, true, false}, {kPts, 0, true, false}},
        LayoutCase{"Bit61", kBit61 | kPts,
                   {kBit61 | kPts, 0, false, false},
                   {kPts, 0, false, true},
                   {kPts, 0, false, false}},
        LayoutCase{"AllThree", kBit63 | kBit62 | kBit61 | kPts,
                   {kBit61 | kPts, 0, true, true},
                   {kPts, 0, true, true},
                   {kPts, 0, true, false}}));

struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class SizeHeader : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeHeader, AcceptsPlausibleScreensOnly) {
    const auto& c = GetParam();
    test::Bytes bytes;
    test::append_u32(bytes, c.width);
    test::append_u32(bytes, c.height);
    // The fixed-extent span requires exactly eight bytes, which the two appended 32-bit values
    // provide.
    const auto dims = accept_size_header(std::span<const std::uint8_t, 8>(bytes.data(), 8));
    ASSERT_EQ(dims.has_value(), c.accepted);
    if (dims) {
        EXPECT_EQ(*dims, (Dimensions{c.width, c.height}));
    }

    // A session packet with the same dimensions is taken on the same terms.
    const auto session = session_packet_dimensions(header_of(kBit63 | c.width, c.height));
    EXPECT_EQ(session.has_value(), c.accepted);
}

// Both sides must lie within 10 to 10000: 9 and 10001 fall just outside. The last width would pass
// as 16 if its top bit were dropped, so that bit has to count.
INSTANTIATE_TEST_SUITE_P(Bounds, SizeHeader,
                         ::testing::Values(SizeCase{10, 10000, true}, SizeCase{1080, 2400, true},
                                           SizeCase{10000, 10, true}, SizeCase{9, 100, false},
                                           SizeCase{100, 10001, false}, SizeCase{0, 0, false},
                                           SizeCase{0x80000010U, 100, false}));

// The width travels in the low half of the first word and the height in the size field; without
// bit 63 the same numbers are no session packet.
TEST(SessionPacket, NeedsBit63) {
    EXPECT_FALSE(session_packet_dimensions(header_of(1080, 2400)));
    EXPECT_EQ(session_packet_dimensions(header_of(kBit63 | 1080, 2400)),
              (Dimensions{1080, 2400}));
}

TEST(HeaderText, RendersEveryByteAsTwoUpperCaseHexDigits) {
    EXPECT_EQ(format_header_bytes(header_of(0, 0x900000)),
              "[00, 00, 00, 00, 00, 00, 00, 00, 00, 90, 00, 00]");
    // All twelve bytes differ, so a swapped or skipped byte would show in the text.
    EXPECT_EQ(format_header_bytes(header_of(0xFEDCBA9876543210ULL, 0x0A0B0C0D)),
              "[FE, DC, BA, 98, 76, 54, 32, 10, 0A, 0B, 0C, 0D]");
}

struct CodecCase {
    CodecId id;
    const char* name;
    const char* hex;
};

class CodecNames : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecNames, NameAndHexForm) {
    EXPECT_EQ(codec_name(GetParam().id), GetParam().name);
    EXPECT_EQ(format_codec_id(GetParam().id), GetParam().hex);
}

// The hex form is padded to eight digits, and an id without a known name still shows its value.
INSTANTIATE_TEST_SUITE_P(
    All, CodecNames,
    ::testing::Values(CodecCase{codec_id::kH264, "H.264", "0x68323634"},
                      CodecCase{codec_id::kH265, "H.265/HEVC", "0x68323635"},
                      CodecCase{codec_id::kAv1, "AV1", "0x00617631"}, CodecCase{codec_id::kVp8, "VP8", "0x00767038"},
                      CodecCase{codec_id::kVp9, "VP9", "0x00767039"},
                      CodecCase{codec_id::kOpus, "Opus", "0x6F707573"},
                      CodecCase{codec_id::kAac, "AAC", "0x00616163"},
                      CodecCase{codec_id::kFlac, "FLAC", "0x666C6163"},
                      CodecCase{codec_id::kRaw, "PCM/RAW", "0x00726177"},
                      CodecCase{codec_id::kDisabled, "Unknown", "0x00000000"},
                      CodecCase{0xDEADBEEF, "Unknown", "0xDEADBEEF"}));

}  // namespace
}  // namespace kest
