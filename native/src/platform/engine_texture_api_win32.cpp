/*
 * Takes the engine's three texture functions from one named, already loaded library and caches
 * them under a lock; until all three are found, each call searches again.
 */
#include "platform/engine_texture_api.h"

#include <mutex>

#include "core/immortal.h"
#include "platform/dynamic_library.h"

namespace kest::platform {

namespace {
// The base name only: find_loaded adds the ".dll".
constexpr char kEngineLibrary[] = "flutter_windows";
}

std::optional<EngineTextureApi> bind_engine_texture_api() {
    static std::mutex mutex;
    // The engine library stays referenced until the process ends.
    static Immortal<std::optional<DynamicLibrary>> engine;
    static std::optional<EngineTextureApi> bound;
    std::lock_guard lock(mutex);
    if (bound) return bound;
    auto library = DynamicLibrary::find_loaded(kEngineLibrary);
    if (!library) return std::nullopt;
    EngineTextureApi api{
        symbol_as<KestEngineRegisterExternalTextureFn>(library->symbol(KEST_ENGINE_REGISTER_EXTERNAL_TEXTURE_SYMBOL)),
        symbol_as<KestEngineUnregisterExternalTextureFn>(
            library->symbol(KEST_ENGINE_UNREGISTER_EXTERNAL_TEXTURE_SYMBOL)),
        symbol_as<KestEngineMarkExternalTextureFrameAvailableFn>(
            library->symbol(KEST_ENGINE_MARK_FRAME_AVAILABLE_SYMBOL)),
    };
    if (!api.register_texture || !api.unregister_texture || !api.mark_frame_available) return std::nullopt;
    // The cached pointers lead into this module, so its reference is kept with them. On the
    // earlier returns the local library gives its reference back.
    engine.get() = std::move(library);
    bound = api;
    return bound;
}

}  // namespace kest::platform
