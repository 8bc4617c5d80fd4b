// A stand-in for the Flutter engine's external-texture registrar. It keeps
// the registered textures and, for each "frame available", pulls a pixel
// buffer on a raster thread of its own, reads all width * height * 4 bytes
// of it and gives it back through its release callback later: when the next
// buffer of that texture arrives, at unregistration, or (holding) only when
// the test says so.
#include <kest_engine_texture_abi.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "fake_engine_controls.h"
#include "fake_engine_export.h"
#include "platform/thread.h"

namespace {

// What is remembered of one registered texture. The bytes are a copy, so fake_engine_last_frame
// can still hand them out after the buffer has gone back to its source. has_frame follows the
// latest pull: an unusable buffer clears it again, though the old width and height stay.
struct Texture {
    KestEnginePixelBufferTextureConfig config{};
    std::int64_t pulls = 0;
    std::vector<std::uint8_t> last_bytes;
    std::uint32_t last_width = 0;
    std::uint32_t last_height = 0;
    bool has_frame = false;
};

// One condition variable serves two kinds of waiter: raster_loop waits for a job,
// fake_engine_wait_idle for there being none. Notifying must therefore reach all waiters, not just
// one.
struct Engine {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, Texture> textures;
    std::int64_t next_id = 1;
    std::optional<std::int64_t> forced_id;  // the next registration returns it
    // Both arrays are indexed by the FAKE_ENGINE_CALL_ values; a fourth kind of call would also
    // need the bounds in the two accessors raised.
    std::int64_t counts[3] = {0, 0, 0};
    std::uint64_t threads[3] = {0, 0, 0};
    std::int64_t bad_buffers = 0;
    bool holding = false;
    std::vector<const KestEnginePixelBuffer*> held;
    std::map<std::int64_t, const KestEnginePixelBuffer*> kept;  // the last buffer of each texture
    std::deque<std::function<void()>> raster_jobs;
    bool raster_busy = false;
    kest::NamedThread raster;
};

// Only the address matters: it is the handle that registration compares against.
int registrar_token = 0;

void release(const KestEnginePixelBuffer* buffer) {
    if (buffer && buffer->release_callback) buffer->release_callback(buffer->release_context);
}

// Runs jobs one at a time in the order posted and never returns. The mutex is dropped around a job
// because jobs lock it themselves and call back into the code under test.
void raster_loop(Engine& engine) {
    std::unique_lock lock(engine.mutex);
    while (true) {
        engine.changed.wait(lock, [&] { return !engine.raster_jobs.empty(); });
        auto job = std::move(engine.raster_jobs.front());
        engine.raster_jobs.pop_front();
        // Set before unlocking; otherwise an idle check could see an empty queue while the job
        // just taken from it is still running.
        engine.raster_busy = true;
        lock.unlock();
        job();
        lock.lock();
        engine.raster_busy = false;
        engine.changed.notify_all();
    }
}

Engine& engine() {
    // Lives until the process ends, like the engine's raster thread.
    static Engine* instance = [] {
        auto* e = new Engine();
        auto thread = kest::NamedThread::spawn("fake-raster", [e] { raster_loop(*e); });
        e->raster = std::move(*thread);
        return e;
    }();
    return *instance;
}

// The caller must hold e.mutex, since the queue is changed here without locking.
void post_raster(Engine& e, std::function<void()> job) {
    e.raster_jobs.push_back(std::move(job));
    e.changed.notify_all();
}

// The caller must hold e.mutex. Calls are recorded before their arguments are checked, so refused
// ones count too.
void record_call(Engine& e, int call) {
    ++e.counts[call];
    e.threads[call] = kest::platform::current_thread_id();
}

// Runs as a raster job. The configuration is copied under the lock and the callback runs without
// it, so the texture may vanish in between. The pull is then not recorded, but the buffer is still
// stored, and the unregistration job queued behind this one returns it.
void pull_frame(std::int64_t id) {
    Engine& e = engine();
    KestEnginePixelBufferTextureConfig config{};
    {
        std::lock_guard lock(e.mutex);
        auto it = e.textures.find(id);
        if (it == e.textures.end()) return;  // unregistered meanwhile
        config = it->second.config;
    }
    // The requested size is what the engine would like; sources may ignore it.
    const KestEnginePixelBuffer* buffer = config.callback(640, 480, config.user_data);
    std::vector<std::uint8_t> bytes;
    const bool usable = buffer && buffer->buffer && buffer->width > 0 && buffer->height > 0;
    if (usable) {
        // Reading every byte: a short buffer shows up under the sanitizers.
        const std::size_t length = buffer->width * buffer->height * 4;
        // A 2 x 3 buffer must hold 2 * 3 * 4 = 24 bytes.
        bytes.assign(buffer->buffer, buffer->buffer + length);
    }
    const KestEnginePixelBuffer* previous = nullptr;
    {
        std::lock_guard lock(e.mutex);
        // A null buffer, null pixels or a zero side count as bad, yet the pull itself is still
        // counted below.
        if (!usable) ++e.bad_buffers;
        auto it = e.textures.find(id);
        if (it != e.textures.end()) {
            ++it->second.pulls;
            it->second.last_bytes = std::move(bytes);
            it->second.has_frame = usable;
            if (usable) {
                it->second.last_width = static_cast<std::uint32_t>(buffer->width);
                it->second.last_height = static_cast<std::uint32_t>(buffer->height);
            }
        }
        // Held buffers pile up in pull order and leave the kept one alone. Unregistration does not
        // return them; only fake_engine_release_held does.
        if (e.holding) {
            e.held.push_back(buffer);
        } else {
            // For the first frame the map creates a null entry, so previous is null and release()
            // ignores it.
            previous = std::exchange(e.kept[id], buffer);
        }
    }
    // Outside the lock, because a release callback that called one of the exports would otherwise
    // deadlock on the mutex.
    release(previous);
}

}  // namespace

extern "C" {

// Returns ids counting up from 1, or -1 for a foreign registrar, missing info, another texture
// type or no callback. A forced id comes before these checks and stores no texture.
FAKE_ENGINE_EXPORT int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    KestEngineTextureRegistrarRef registrar, const KestEngineTextureInfo* info) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    record_call(e, FAKE_ENGINE_CALL_REGISTER);
    // The exchange empties forced_id, so just one registration is affected.
    if (e.forced_id) return *std::exchange(e.forced_id, std::nullopt);
    if (registrar != reinterpret_cast<KestEngineTextureRegistrarRef>(&registrar_token) || !info ||
        info->type != KEST_ENGINE_PIXEL_BUFFER_TEXTURE || !info->pixel_buffer_config.callback) {
        return -1;
    }
    const std::int64_t id = e.next_id++;
    e.textures[id].config = info->pixel_buffer_config;
    return id;
}

// The texture leaves the map at once: later marks return false and pulls still queued find nothing
// to do. An unknown id gets its callback all the same.
FAKE_ENGINE_EXPORT void FlutterDesktopTextureRegistrarUnregisterExternalTexture(KestEngineTextureRegistrarRef,
                                                                                int64_t texture_id,
                                                                                void (*callback)(void*),
                                                                                void* user_data) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    record_call(e, FAKE_ENGINE_CALL_UNREGISTER);
    e.textures.erase(texture_id);
    // Requests already queued finish first; then the kept buffer goes back
    // and the caller hears that no request will follow.
    post_raster(e, [texture_id, callback, user_data] {
        Engine& en = engine();
        const KestEnginePixelBuffer* kept = nullptr;
        {
            std::lock_guard inner(en.mutex);
            auto it = en.kept.find(texture_id);
            if (it != en.kept.end()) {
                kept = it->second;
                en.kept.erase(it);
            }
        }
        // The buffer goes back before the callback runs, so the caller may tie the lifetime of its
        // buffers to that callback, except for held ones.
        release(kept);
        if (callback) callback(user_data);
    });
}

// Only queues the pull, and requests are not merged: three marks lead to three pulls.
FAKE_ENGINE_EXPORT bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    KestEngineTextureRegistrarRef, int64_t texture_id) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    record_call(e, FAKE_ENGINE_CALL_MARK);
    if (!e.textures.count(texture_id)) return false;
    post_raster(e, [texture_id] { pull_frame(texture_id); });
    return true;
}

FAKE_ENGINE_EXPORT void* fake_engine_registrar(void) { return &registrar_token; }

// Clears counters, thread ids and a pending forced id. Textures, the id sequence, holding and
// stored buffers stay as they are. A pull still queued can raise bad_buffers afterwards, so wait
// for idle first when the count matters.
FAKE_ENGINE_EXPORT void fake_engine_reset(void) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    for (auto& count : e.counts) count = 0;
    for (auto& thread : e.threads) thread = 0;
    e.bad_buffers = 0;
    e.forced_id.reset();
}

// Falls as soon as unregistration is called, before its raster job has run.
FAKE_ENGINE_EXPORT int32_t fake_engine_texture_count(void) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    return static_cast<int32_t>(e.textures.size());
}

FAKE_ENGINE_EXPORT int64_t fake_engine_count(int32_t call) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    return call >= 0 && call < 3 ? e.counts[call] : -1;
}

// Gives 0 both for an unknown kind of call and for one not yet recorded.
FAKE_ENGINE_EXPORT uint64_t fake_engine_last_thread(int32_t call) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    return call >= 0 && call < 3 ? e.threads[call] : 0;
}

FAKE_ENGINE_EXPORT void fake_engine_fail_next_registration(int64_t id_to_return) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.forced_id = id_to_return;
}

// -1 means not registered; 0 means registered but not pulled yet.
FAKE_ENGINE_EXPORT int64_t fake_engine_pulls(int64_t texture_id) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    auto it = e.textures.find(texture_id);
    return it == e.textures.end() ? -1 : it->second.pulls;
}

FAKE_ENGINE_EXPORT int64_t fake_engine_bad_buffers(void) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    return e.bad_buffers;
}

// Returns false on time-out. Called from a raster callback it can only time out, as the running
// job keeps raster_busy set.
FAKE_ENGINE_EXPORT bool fake_engine_wait_idle(int32_t timeout_ms) {
    Engine& e = engine();
    std::unique_lock lock(e.mutex);
    return e.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return e.raster_jobs.empty() && !e.raster_busy; });
}

FAKE_ENGINE_EXPORT int32_t fake_engine_last_frame(int64_t texture_id, uint8_t* out, int32_t capacity,
                                                  uint32_t* width, uint32_t* height) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    auto it = e.textures.find(texture_id);
    if (it == e.textures.end() || !it->second.has_frame) return -1;
    const auto& bytes = it->second.last_bytes;
    const auto length = static_cast<int32_t>(bytes.size());
    // Too small a capacity copies nothing, but the length and size are still reported, so a caller
    // can ask with a null out first and then allocate.
    if (out && capacity >= length) std::memcpy(out, bytes.data(), bytes.size());
    if (width) *width = it->second.last_width;
    if (height) *height = it->second.last_height;
    return length;
}

// Affects pulls that finish from now on; switching it off does not return what is already held.
FAKE_ENGINE_EXPORT void fake_engine_set_holding(bool holding) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.holding = holding;
}

FAKE_ENGINE_EXPORT int32_t fake_engine_release_held(void) {
    Engine& e = engine();
    std::vector<const KestEnginePixelBuffer*> held;
    {
        std::lock_guard lock(e.mutex);
        // The list is taken under the lock and released after it, on the calling thread rather
        // than the raster thread.
        held.swap(e.held);
    }
    for (auto* buffer : held) release(buffer);
    return static_cast<int32_t>(held.size());
}

}  // extern "C"
