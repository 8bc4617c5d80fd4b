/*
 * Scans a payload byte by byte for start codes and tests the byte after them for the HEVC
 * parameter set type.
 */
#include "scrcpy/video/hevc_probe.h"

#include <cstddef>

namespace kest {

namespace {

// Four start code bytes plus one header byte, so the four-byte test never reads past the end.
constexpr std::size_t kShortestScannedPayload = 5;
constexpr std::uint8_t kNalTypeMask = 0x7E;
constexpr std::uint8_t kVpsNalHeader = 0x40;

bool four_byte_start_code_at(std::span<const std::uint8_t> bytes, std::size_t p) {
    return bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 0 && bytes[p + 3] == 1;
}

bool three_byte_start_code_at(std::span<const std::uint8_t> bytes, std::size_t p) {
    return bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1;
}

}  // namespace

bool payload_announces_hevc(std::span<const std::uint8_t> payload) {
    const std::size_t len = payload.size();
    if (len < kShortestScannedPayload) return false;
    for (std::size_t p = 0; p + kShortestScannedPayload <= len; ++p) {
        std::size_t header = 0;
        if (four_byte_start_code_at(payload, p)) {
            header = p + 4;
        } else if (three_byte_start_code_at(payload, p)) {
            header = p + 3;
        } else {
            continue;
        }
        // The mask drops the top and lowest bits: 00 00 00 01 40 matches at header 4, while 0x67
        // gives 0x66 and the scan goes on.
        if (header < len && (payload[header] & kNalTypeMask) == kVpsNalHeader) return true;
    }
    return false;
}

}  // namespace kest
