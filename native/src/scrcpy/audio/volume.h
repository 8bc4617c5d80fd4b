#pragma once

#include <memory>

#include "core/shared.h"

namespace kest {

// A session's playback gain, shared between the API (writer) and the output
// data callback (reader). 1.0 at start.
using Volume = SharedRwLocked<float>;

inline Volume create_volume() { return std::make_shared<RwLocked<float>>(1.0f); }

}  // namespace kest
