#pragma once

#include <cstdint>

// The audio codec ids the device server announces in its stream header: the
// codec's characters read as a big-endian u32.
namespace kest::audio_codec {
inline constexpr std::uint32_t kOpus = 0x6f707573;
inline constexpr std::uint32_t kAac = 0x616163;
inline constexpr std::uint32_t kFlac = 0x666c6163;
inline constexpr std::uint32_t kRaw = 0x726177;
}  // namespace kest::audio_codec
