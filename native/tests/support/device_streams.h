#pragma once

// Encoded audio as a device sends it: the packets of a clip from a container
// file, with the codec configuration that goes first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kest::test {

struct AudioPackets {
    std::vector<std::uint8_t> config;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int64_t> pts_us;
};

// The first audio stream of a container file; empty when it cannot be read
// or holds no packets.
std::optional<AudioPackets> read_audio_packets(const std::string& path);

}  // namespace kest::test
