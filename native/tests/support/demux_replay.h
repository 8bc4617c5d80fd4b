#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Plays arbitrary bytes to the real demuxer over a loopback connection, as a
// device would, and drains what it hands over. Shared by the fuzz target and
// the test that replays its regression inputs. Checks that every packet
// respects the stream's size limits and aborts the process when one does not.
//
// Input: the first byte chooses the stream (bit 0: 0 video, 1 audio) and
// whether the decode side goes away after the first packet (bit 1); the rest
// is what the device sends.

namespace kest::test {

struct ReplayOutcome {
    bool started = false;
    std::size_t packets = 0;
};

ReplayOutcome replay_demux_input(std::span<const std::uint8_t> input);

}  // namespace kest::test
