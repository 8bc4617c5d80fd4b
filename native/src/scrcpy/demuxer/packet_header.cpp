/*
 * Turns raw stream bytes into packet fields and screen dimensions, and refuses dimensions outside
 * 10 to 10000. The functions keep no state: the caller tracks the layout and must check the
 * payload size, which is passed on as read.
 */
#include "scrcpy/demuxer/packet_header.h"

#include <fmt/format.h>

namespace kest {

namespace {

constexpr std::uint64_t kBit63 = 1ULL << 63;
constexpr std::uint64_t kBit62 = 1ULL << 62;
constexpr std::uint64_t kBit61 = 1ULL << 61;
constexpr std::uint64_t kLow62 = kBit62 - 1;
// Masking with this clears the top three bits, leaving 61 for the timestamp.
constexpr std::uint64_t kLow61 = kBit61 - 1;
constexpr std::uint32_t kMinDimension = 10;
constexpr std::uint32_t kMaxDimension = 10000;

}  // namespace

std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
    // Needs at least four bytes, as the indexing is unchecked. Widening before the shift keeps a
    // first byte of 0x80 or more out of the sign bit of int.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::uint64_t read_be64(std::span<const std::uint8_t> bytes) {
    return (std::uint64_t{read_be32(bytes)} << 32) | read_be32(bytes.subspan(4));
}

PacketFields parse_video_header(const PacketHeaderBytes& header, VideoLayout layout) {
    const std::uint64_t first = read_be64(header);
    PacketFields fields;
    fields.payload_size = read_be32(std::span(header).subspan(8));
    if (layout == VideoLayout::Classic) {
        fields.is_config = (first & kBit63) != 0;
        fields.is_key_frame = (first & kBit62) != 0;
        fields.pts = first & kLow62;
    } else {
        // Bit 63 is not looked at here: it marks session packets, which the caller sorts out
        // beforehand.
        fields.is_config = (first & kBit62) != 0;
        fields.is_key_frame = (first & kBit61) != 0;
        fields.pts = first & kLow61;
    }
    return fields;
}

PacketFields parse_audio_header(const PacketHeaderBytes& header) {
    const std::uint64_t first = read_be64(header);
    PacketFields fields;
    fields.payload_size = read_be32(std::span(header).subspan(8));
    // Either of the two top bits marks configuration, so no layout has to be known for audio.
    fields.is_config = (first & (kBit63 | kBit62)) != 0;
    fields.is_key_frame = false;
    fields.pts = first & kLow61;
    return fields;
}

bool dimension_in_range(std::uint32_t value) { return value >= kMinDimension && value <= kMaxDimension; }

bool has_session_bit(const PacketHeaderBytes& header) { return (header[0] & 0x80) != 0; }

std::optional<Dimensions> session_packet_dimensions(const PacketHeaderBytes& header) {
    if (!has_session_bit(header)) return std::nullopt;
    // Bytes 4 to 7 are the width and 8 to 11 the height: 00 00 04 38 and 00 00 09 60 give
    // 1080x2400.
    const Dimensions dims{read_be32(std::span(header).subspan(4)), read_be32(std::span(header).subspan(8))};
    if (!dimension_in_range(dims.width) || !dimension_in_range(dims.height)) return std::nullopt;
    return dims;
}

std::optional<Dimensions> accept_size_header(std::span<const std::uint8_t, kSizeHeaderSize> bytes) {
    if (bytes[0] >= 0x80) return std::nullopt;
    // A packet header with a small timestamp begins with four zero bytes, so its width reads as 0
    // and it is not mistaken for a size header.
    const Dimensions dims{read_be32(bytes), read_be32(bytes.subspan(4))};
    if (!dimension_in_range(dims.width) || !dimension_in_range(dims.height)) return std::nullopt;
    return dims;
}

std::string format_header_bytes(const PacketHeaderBytes& header) {
    return fmt::format("[{:02X}]", fmt::join(header, ", "));
}

}  // namespace kest
