#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/shared.h"

namespace kest {

// A copy of the last audio configuration packet, kept for recordings that
// start later. Empty until the first one arrives.
using AudioConfigSlot = SharedMutexed<std::optional<std::vector<std::uint8_t>>>;

inline AudioConfigSlot create_audio_config_slot() {
    return std::make_shared<Mutexed<std::optional<std::vector<std::uint8_t>>>>();
}

}  // namespace kest
