/* The extra exports by which tests steer and inspect the fake engine and the
 * fake engine-context plugin. The library under test knows nothing of them. */
#ifndef KEST_FAKE_ENGINE_CONTROLS_H
#define KEST_FAKE_ENGINE_CONTROLS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which call a thread id was recorded for. */
enum { FAKE_ENGINE_CALL_REGISTER = 0, FAKE_ENGINE_CALL_UNREGISTER = 1, FAKE_ENGINE_CALL_MARK = 2 };

/* Fake engine. */
typedef void* (*FakeEngineRegistrarFn)(void);
typedef void (*FakeEngineResetFn)(void);
typedef int32_t (*FakeEngineTextureCountFn)(void);
typedef int64_t (*FakeEngineCountFn)(int32_t call);
typedef uint64_t (*FakeEngineLastThreadFn)(int32_t call);
typedef void (*FakeEngineFailNextRegistrationFn)(int64_t id_to_return);
typedef int64_t (*FakeEnginePullsFn)(int64_t texture_id);
typedef int64_t (*FakeEngineBadBuffersFn)(void);
typedef bool (*FakeEngineWaitIdleFn)(int32_t timeout_ms);
/* Copies the last pulled buffer; returns its length, or -1 when none. */
typedef int32_t (*FakeEngineLastFrameFn)(int64_t texture_id, uint8_t* out, int32_t capacity, uint32_t* width,
                                         uint32_t* height);
typedef void (*FakeEngineSetHoldingFn)(bool holding);
typedef int32_t (*FakeEngineReleaseHeldFn)(void);

/* Fake plugin. */
typedef void (*FakePluginAddEngineFn)(int64_t engine_handle, void* registrar, bool accepted_version);
typedef void (*FakePluginSetRefusingFn)(bool refusing);
typedef void (*FakePluginOccupyMainThreadFn)(int32_t milliseconds);
typedef int64_t (*FakePluginAcceptedPostsFn)(void);
typedef bool (*FakePluginRunAndWaitFn)(void (*fn)(void* data), void* data, int32_t timeout_ms);
typedef bool (*FakePluginWaitIdleFn)(int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KEST_FAKE_ENGINE_CONTROLS_H */
