#include "platform/engine_context.h"

#include <corvane_engine_context.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/immortal.h"
#include "platform/dynamic_library.h"
#include "platform/thread.h"

namespace kest::platform {

namespace {

// The order of the members must match the initializer list in bind(), which fills them by
// position.
struct PluginExports {
    CorvaneEngineContextMainThreadIdFn main_thread_id = nullptr;
    CorvaneEngineContextTextureRegistrarFn texture_registrar = nullptr;
    CorvaneEngineContextRunOnMainThreadFn run_on_main_thread = nullptr;
    CorvaneEngineContextRegisterDestroyNotificationFn register_destroy_notification = nullptr;
};

// The plugin, once found, stays bound (and referenced) for the life of the
// process; while it is missing every call looks again, since the host may
// load it after us.
class PluginBinding {
public:
    // Returns a copy, so callers invoke the plugin after the mutex is released and a task that
    // calls back into this layer does not deadlock.
    std::optional<PluginExports> exports() {
        std::lock_guard lock(mutex_);
        if (!bound_) bind();
        return bound_;
    }

private:
    void bind() {
        auto library = DynamicLibrary::find_loaded(CORVANE_ENGINE_CONTEXT_PLUGIN_NAME);
        if (!library) return;
        PluginExports found{
            symbol_as<CorvaneEngineContextMainThreadIdFn>(
                library->symbol(CORVANE_ENGINE_CONTEXT_MAIN_THREAD_ID_SYMBOL)),
            symbol_as<CorvaneEngineContextTextureRegistrarFn>(
                library->symbol(CORVANE_ENGINE_CONTEXT_TEXTURE_REGISTRAR_SYMBOL)),
            symbol_as<CorvaneEngineContextRunOnMainThreadFn>(
                library->symbol(CORVANE_ENGINE_CONTEXT_RUN_ON_MAIN_THREAD_SYMBOL)),
            symbol_as<CorvaneEngineContextRegisterDestroyNotificationFn>(
                library->symbol(CORVANE_ENGINE_CONTEXT_REGISTER_DESTROY_NOTIFICATION_SYMBOL)),
        };
        // A partial set is never published. The local library drops its reference on return, and
        // the next call searches again.
        if (!found.main_thread_id || !found.texture_registrar || !found.run_on_main_thread ||
            !found.register_destroy_notification) {
            return;
        }
        // The pointers in bound_ lead into this module, so the reference has to be kept as long as
        // they are.
        library_ = std::move(library);
        bound_ = found;
    }

    std::mutex mutex_;
    std::optional<DynamicLibrary> library_;
    std::optional<PluginExports> bound_;
};

PluginBinding& plugin() {
    // Never destroyed: the plugin may be asked for during process exit.
    static Immortal<PluginBinding> binding;
    return binding.get();
}

EngineContextError error_from_code(std::int32_t code) {
    switch (code) {
        case CORVANE_ENGINE_CONTEXT_INVALID_HANDLE: return EngineContextError::InvalidHandle;
        case CORVANE_ENGINE_CONTEXT_INVALID_VERSION: return EngineContextError::InvalidVersion;
        // Any code other than the two above, including one added later, is reported as
        // InvalidThread.
        default: return EngineContextError::InvalidThread;
    }
}

// One task on its way through the plugin's C interface.
void run_task_trampoline(void* data) noexcept {
    std::unique_ptr<MainThreadTask> task(static_cast<MainThreadTask*>(data));
    if (*task) (*task)();
}

}  // namespace

std::string_view engine_context_error_name(EngineContextError error) {
    switch (error) {
        case EngineContextError::PluginNotLoaded: return "PluginNotLoaded";
        case EngineContextError::InvalidHandle: return "InvalidHandle";
        case EngineContextError::InvalidVersion: return "InvalidVersion";
        case EngineContextError::InvalidThread: return "InvalidThread";
    }
    return "PluginNotLoaded";
}

bool is_main_thread() {
    auto exports = plugin().exports();
    return exports && exports->main_thread_id() == current_thread_id();
}

std::expected<void*, EngineContextError> texture_registrar(std::int64_t engine_handle) {
    auto exports = plugin().exports();
    if (!exports) return std::unexpected(EngineContextError::PluginNotLoaded);
    void* registrar = nullptr;
    const std::int32_t code = exports->texture_registrar(engine_handle, &registrar);
    if (code != CORVANE_ENGINE_CONTEXT_OK) return std::unexpected(error_from_code(code));
    // A success code with a null registrar counts as a bad handle, so a caller that gets a value
    // never has to test it for null.
    if (!registrar) return std::unexpected(EngineContextError::InvalidHandle);
    return registrar;
}

std::expected<void, MainThreadRefusal> run_on_main_thread(MainThreadTask task) {
    auto exports = plugin().exports();
    if (!exports) return std::unexpected(MainThreadRefusal{EngineContextError::PluginNotLoaded, std::move(task)});
    auto boxed = std::make_unique<MainThreadTask>(std::move(task));
    // The main thread may run and delete the task before this call returns. After acceptance the
    // box must therefore not be read; release() only forgets the pointer.
    const std::int32_t code = exports->run_on_main_thread(&run_task_trampoline, boxed.get());
    if (code != 0) {
        // Refused: the plugin will never run it, so the box is still ours.
        return std::unexpected(MainThreadRefusal{error_from_code(code), std::move(*boxed)});
    }
    // Accepted: the trampoline owns the box from here on.
    (void)boxed.release();
    return {};
}

std::expected<void, EngineContextError> post_to_main_thread(void (*fn)(void* data), void* data) {
    auto exports = plugin().exports();
    if (!exports) return std::unexpected(EngineContextError::PluginNotLoaded);
    const std::int32_t code = exports->run_on_main_thread(fn, data);
    if (code != 0) return std::unexpected(error_from_code(code));
    return {};
}

bool register_destroy_notification(void (*fn)(std::int64_t engine_handle)) {
    auto exports = plugin().exports();
    if (!exports) return false;
    exports->register_destroy_notification(fn);
    // Says that the plugin was found and asked, nothing more.
    return true;
}

}  // namespace kest::platform
