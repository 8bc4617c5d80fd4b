/*
 * Looks up the engine's three texture functions among the process's global symbols, under a lock,
 * and caches them once all are present; until then each call searches again.
 */
#include "platform/engine_texture_api.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/dynamic_library.h"

namespace kest::platform {

std::optional<EngineTextureApi> bind_engine_texture_api() {
    static std::mutex mutex;
    static std::optional<EngineTextureApi> bound;
    std::lock_guard lock(mutex);
    if (bound) return bound;
    // The engine is whichever loaded module exports the functions.
    EngineTextureApi api{
        symbol_as<KestEngineRegisterExternalTextureFn>(dlsym(RTLD_DEFAULT, KEST_ENGINE_REGISTER_EXTERNAL_TEXTURE_SYMBOL)),
        symbol_as<KestEngineUnregisterExternalTextureFn>(
            dlsym(RTLD_DEFAULT, KEST_ENGINE_UNREGISTER_EXTERNAL_TEXTURE_SYMBOL)),
        symbol_as<KestEngineMarkExternalTextureFrameAvailableFn>(
            dlsym(RTLD_DEFAULT, KEST_ENGINE_MARK_FRAME_AVAILABLE_SYMBOL)),
    };
    // With even one function missing, bound stays empty and the caller gets nothing.
    if (api.register_texture && api.unregister_texture && api.mark_frame_available) bound = api;
    return bound;
}

}  // namespace kest::platform
