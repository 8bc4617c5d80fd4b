#pragma once

#include <cstdint>
#include <span>

namespace kest {

// Whether an Annex B payload holds an HEVC video parameter set: some NAL unit
// after a 3- or 4-byte start code whose header byte, masked with 0x7E, is 0x40
// (type 32). Start codes are looked for at positions 0 to size - 5 only.
// Devices that announce H.264 but send HEVC are caught by this.
bool payload_announces_hevc(std::span<const std::uint8_t> payload);

}  // namespace kest
