/*
 * Passes each libFuzzer input, unchanged, to replay_bridge_input as a non-owning byte span.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/bridge_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kest::test::replay_bridge_input(std::span<const std::uint8_t>(data, size));
    return 0;
}
