#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

namespace kest::platform {

// Binds the host's engine-context plugin among the already loaded modules:
// the platform main thread, the texture registrar of an engine handle, and
// running work on the main thread. A plugin that is not loaded (or lacks an
// export) is the kind PluginNotLoaded.
enum class EngineContextError { PluginNotLoaded, InvalidHandle, InvalidVersion, InvalidThread };

// "PluginNotLoaded", "InvalidHandle", "InvalidVersion" or "InvalidThread".
std::string_view engine_context_error_name(EngineContextError error);

// True only when the plugin is present and reports the calling thread as the
// platform main thread.
bool is_main_thread();

// The engine's texture registrar for an engine handle (opaque to us).
std::expected<void*, EngineContextError> texture_registrar(std::int64_t engine_handle);

// Work handed to the main thread: runs there once, or is destroyed unrun
// where the plugin refuses it.
using MainThreadTask = std::function<void()>;

// Queues `task` to run once on the platform main thread and returns at once.
// On refusal the task is handed back unrun, so that the caller decides on
// which thread what it captured is released.
struct MainThreadRefusal {
    EngineContextError error;
    MainThreadTask task;
};
std::expected<void, MainThreadRefusal> run_on_main_thread(MainThreadTask task);

// Queues fn(data) to run once on the platform main thread without
// allocating: the caller keeps what `data` points at alive until fn has run.
// On refusal fn never runs.
std::expected<void, EngineContextError> post_to_main_thread(void (*fn)(void* data), void* data);

// Asks the plugin to call `fn` when an engine goes away. False when the
// plugin is missing.
bool register_destroy_notification(void (*fn)(std::int64_t engine_handle));

}  // namespace kest::platform
