#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/error.h"
#include "platform/flutter_texture.h"
#include "scrcpy/video/latest_frame.h"

namespace kest {

using platform::TextureHandle;
using SharedTexture = std::shared_ptr<TextureHandle>;

// How long a caller off the main thread waits for the main thread to register.
inline constexpr std::chrono::milliseconds kTextureCreationTimeout{5000};

// Registers the session's pixel-buffer texture on the platform main thread:
// inline when called there, else posted and awaited for at most 5 s. A
// texture that the main thread registers after the caller gave up is
// unregistered there at once.
Result<std::pair<std::int64_t, SharedTexture>> register_texture_on_main_thread(
    std::int64_t engine_handle, std::shared_ptr<LatestFrameProvider> provider);

// Takes the handle out of `place` (leaving it empty) and lets it go on the
// platform main thread. When the main thread cannot be reached the reference
// is kept for good, so the texture stays registered: releasing it anywhere
// else is never safe.
void release_texture_on_main_thread(SharedTexture& place);

}  // namespace kest
