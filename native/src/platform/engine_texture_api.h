#pragma once

#include <kest_engine_texture_abi.h>

#include <optional>

namespace kest::platform {

// The engine's three texture functions, all present or none.
struct EngineTextureApi {
    KestEngineRegisterExternalTextureFn register_texture = nullptr;
    KestEngineUnregisterExternalTextureFn unregister_texture = nullptr;
    KestEngineMarkExternalTextureFrameAvailableFn mark_frame_available = nullptr;
};

// Takes the functions from the engine library the host has already loaded;
// nothing when the engine or any of the three is missing. Once found they
// stay bound for the life of the process.
std::optional<EngineTextureApi> bind_engine_texture_api();

}  // namespace kest::platform
