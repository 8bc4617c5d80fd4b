/* The C interface of kest_lib_corvane: the bridge entry points that the host's
 * bindings call, the bridge runtime's buffer and port exports, and the cursor
 * capture functions. */
#ifndef KEST_LIB_CORVANE_H
#define KEST_LIB_CORVANE_H

#include <stdbool.h>
#include <stdint.h>

#include "kest_lib_corvane_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A synchronous reply: `len` bytes at `ptr`, owned by the host until it hands
 * them back to kest_reply_free. */
typedef struct {
    uint8_t* ptr;
    int32_t len;
} KestSyncReply;

/* Identifies the interface (function ids and encodings): always 416484192. */
KEST_LIB_CORVANE_EXPORT int32_t kest_content_hash(void);

/* Runs function `func_id` on the calling thread. The request buffer (allocated
 * with kest_buffer_new, `capacity` bytes of which `length` are used) passes to
 * the library. An id or a request outside the interface ends the process with
 * a diagnostic on standard error and no reply. */
KEST_LIB_CORVANE_EXPORT KestSyncReply kest_dispatch_sync(int32_t func_id, uint8_t* request, int32_t capacity,
                                                         int32_t length);

/* Queues function `func_id` on the worker pool; its reply is posted to `reply_port`. */
KEST_LIB_CORVANE_EXPORT void kest_dispatch_async(int32_t func_id, int64_t reply_port, uint8_t* request,
                                                 int32_t capacity, int32_t length);

/* Request buffers. A capacity of 0 gives a null pointer. A negative capacity,
 * or memory that cannot be had, ends the process with a diagnostic. */
KEST_LIB_CORVANE_EXPORT uint8_t* kest_buffer_new(int32_t capacity);
KEST_LIB_CORVANE_EXPORT uint8_t* kest_buffer_resize(uint8_t* ptr, int32_t old_capacity, int32_t new_capacity);
KEST_LIB_CORVANE_EXPORT void kest_buffer_free(uint8_t* ptr, int32_t capacity);

/* Hands a synchronous reply back to the library. */
KEST_LIB_CORVANE_EXPORT void kest_reply_free(uint8_t* ptr, int32_t len);

/* Registers Dart's post function (Dart_PostCObject). `message` points to a Dart
 * C object; the library keeps ownership of its bytes. */
KEST_LIB_CORVANE_EXPORT void kest_store_dart_post_cobject(bool (*post)(int64_t port, void* message));

/* ---- Cursor capture ------------------------------------------------------
 * Plain functions, callable from any thread, separate from the bridge. The
 * pointer stays captured until kest_gyro_cursor_unlock; nothing releases it
 * on its own. */

/* Confines the pointer to the screen rectangle (right and bottom exclusive),
 * centres it there and hides it. Always true. */
KEST_LIB_CORVANE_EXPORT bool kest_gyro_cursor_lock(int32_t left, int32_t top, int32_t right, int32_t bottom);

/* Lifts the confinement and shows the pointer again, also when it was never
 * captured. Always true. */
KEST_LIB_CORVANE_EXPORT bool kest_gyro_cursor_unlock(void);

/* Stores the pointer's screen position through both pointers; false, writing
 * nothing, when either is null or the position cannot be read. */
KEST_LIB_CORVANE_EXPORT bool kest_gyro_cursor_get_pos(int32_t* x, int32_t* y);

/* Moves the pointer to (x, y); false when the system refuses. */
KEST_LIB_CORVANE_EXPORT bool kest_gyro_cursor_recenter(int32_t x, int32_t y);

/* Whether the pointer is captured. */
KEST_LIB_CORVANE_EXPORT bool kest_gyro_cursor_is_locked(void);

#ifdef __cplusplus
}
#endif

#endif /* KEST_LIB_CORVANE_H */
