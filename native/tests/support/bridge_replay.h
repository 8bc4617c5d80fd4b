#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Turns arbitrary bytes into a series of well-formed synchronous requests (any
// function id, field values taken from the bytes) and sends them through the
// library's C interface as the host would. Shared by the fuzz target and the
// test that replays its regression inputs. Aborts the process when a reply is
// not what the interface promises for its function.
//
// Only what the interface forbids is shaped: every String is valid UTF-8 and
// every length is right. Connects open no socket (no stream is enabled) and
// recordings are written into a scratch folder that is emptied afterwards;
// every session the input opened is closed at its end.

namespace kest::test {

struct BridgeReplayOutcome {
    std::size_t calls = 0;
    std::size_t error_replies = 0;
};

BridgeReplayOutcome replay_bridge_input(std::span<const std::uint8_t> input);

}  // namespace kest::test
