/*
 * Passes each libFuzzer input unchanged to the demuxer replay and returns 0.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/demux_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kest::test::replay_demux_input(std::span<const std::uint8_t>(data, size));
    return 0;
}
