/* The C exports of the host's engine-context plugin, a library named
 * corvane_engine_context_plugin that the host loads before it calls
 * kest_lib_corvane. The library binds these at run time among the modules
 * already loaded and never loads the plugin itself. */
#ifndef CORVANE_ENGINE_CONTEXT_H
#define CORVANE_ENGINE_CONTEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's base name; the system adds its own prefix and suffix. */
#define CORVANE_ENGINE_CONTEXT_PLUGIN_NAME "corvane_engine_context_plugin"

/* Results of corvane_engine_context_texture_registrar. */
enum {
    CORVANE_ENGINE_CONTEXT_OK = 0,
    CORVANE_ENGINE_CONTEXT_INVALID_HANDLE = 1,  /* no texture registrar for this engine handle */
    CORVANE_ENGINE_CONTEXT_INVALID_VERSION = 2, /* a handle of a form the plugin does not accept */
    CORVANE_ENGINE_CONTEXT_INVALID_THREAD = 3   /* not called on the platform main thread */
};

/* The operating system's id of the platform main thread (GetCurrentThreadId
 * on Windows, gettid on Linux, as seen on that thread). */
typedef uint64_t (*CorvaneEngineContextMainThreadIdFn)(void);

/* Stores the engine's texture registrar for `engine_handle` in `*registrar`.
 * Returns one of the results above. */
typedef int32_t (*CorvaneEngineContextTextureRegistrarFn)(int64_t engine_handle, void** registrar);

/* Queues `fn(data)` to run once on the platform main thread and returns at
 * once: 0 when accepted, anything else when refused (then fn never runs). */
typedef int32_t (*CorvaneEngineContextRunOnMainThreadFn)(void (*fn)(void* data), void* data);

/* Registers a function the plugin calls when an engine goes away. */
typedef void (*CorvaneEngineContextRegisterDestroyNotificationFn)(void (*fn)(int64_t engine_handle));

#define CORVANE_ENGINE_CONTEXT_MAIN_THREAD_ID_SYMBOL "corvane_engine_context_main_thread_id"
#define CORVANE_ENGINE_CONTEXT_TEXTURE_REGISTRAR_SYMBOL "corvane_engine_context_texture_registrar"
#define CORVANE_ENGINE_CONTEXT_RUN_ON_MAIN_THREAD_SYMBOL "corvane_engine_context_run_on_main_thread"
#define CORVANE_ENGINE_CONTEXT_REGISTER_DESTROY_NOTIFICATION_SYMBOL \
    "corvane_engine_context_register_destroy_notification"

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_ENGINE_CONTEXT_H */
