#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "scrcpy/media_types.h"

// The byte layouts of the media sockets: packet headers in their three flag
// layouts, session packets and the optional size header. Big-endian throughout.

namespace kest {

inline constexpr std::size_t kPacketHeaderSize = 12;
inline constexpr std::size_t kSizeHeaderSize = 8;
inline constexpr std::uint32_t kMaxVideoPayload = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxAudioPayload = 1024 * 1024;

using PacketHeaderBytes = std::array<std::uint8_t, kPacketHeaderSize>;

// How the flag bits of a video packet header are placed. A stream starts in
// the classic layout only when it sent a size header; otherwise it starts in
// the session layout and may switch to classic once.
enum class VideoLayout { Classic, Session };

struct PacketFields {
    std::uint64_t pts = 0;
    std::uint32_t payload_size = 0;
    bool is_config = false;
    bool is_key_frame = false;

    bool operator==(const PacketFields&) const = default;
};

std::uint32_t read_be32(std::span<const std::uint8_t> bytes);
std::uint64_t read_be64(std::span<const std::uint8_t> bytes);

PacketFields parse_video_header(const PacketHeaderBytes& header, VideoLayout layout);
PacketFields parse_audio_header(const PacketHeaderBytes& header);

// Width and height of a plausible device screen.
bool dimension_in_range(std::uint32_t value);

// In the session layout: whether the header has bit 63 set at all, and the
// dimensions when it is a session packet to take (both dimensions in range).
bool has_session_bit(const PacketHeaderBytes& header);
std::optional<Dimensions> session_packet_dimensions(const PacketHeaderBytes& header);

// The size header is accepted when its first byte is below 0x80 and both
// dimensions are in range.
std::optional<Dimensions> accept_size_header(std::span<const std::uint8_t, kSizeHeaderSize> bytes);

// "[00, 1F, ...]": the header as received, for the invalid-size log line.
std::string format_header_bytes(const PacketHeaderBytes& header);

}  // namespace kest
