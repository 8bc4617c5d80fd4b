// A stand-in for the host's engine-context plugin. It runs a platform main
// thread with a loop of its own, answers the four exports the library binds,
// and lets tests keep the main thread busy or refuse every post.
#include <corvane_engine_context.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/thread.h"
#include "fake_engine_controls.h"
#include "fake_plugin_export.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

namespace {

// An entry with accepted_version false is found by its handle but answered with the
// invalid-version code.
struct EngineEntry {
    void* registrar = nullptr;
    bool accepted_version = true;
};

// The mutex guards the engine map and the destroy callback, and covers the hand-over of loop and
// main_thread at start-up. Those two do not change afterwards, so the exports read them without
// locking. The atomics can be touched from any thread.
struct Plugin {
    std::mutex mutex;
    std::condition_variable ready;
    std::shared_ptr<kest::platform::RunLoop> loop;
    std::uint64_t main_thread = 0;
    std::map<std::int64_t, EngineEntry> engines;
    std::atomic<bool> refusing{false};
    std::atomic<std::int64_t> accepted{0};
    std::atomic<std::int64_t> outstanding{0};
    void (*destroy_notification)(std::int64_t) = nullptr;
    kest::NamedThread thread;
};

Plugin& plugin() {
    // The main thread lives until the process ends, as a host's does.
    static Plugin* instance = [] {
        auto* p = new Plugin();
        auto thread = kest::NamedThread::spawn("fake-main", [p] {
            // Created on the new thread itself, because the loop belongs to the thread that
            // creates it.
            auto loop = kest::platform::RunLoop::create_for_current_thread();
            {
                // The lock ends with this block. Holding it through run() would block every export
                // that needs the mutex for the life of the process.
                std::lock_guard lock(p->mutex);
                p->loop = std::move(*loop);
                p->main_thread = kest::platform::current_thread_id();
            }
            p->ready.notify_all();
            p->loop->run();
        });
        p->thread = std::move(*thread);
        std::unique_lock lock(p->mutex);
        // Callers get the plugin once its loop exists, so the exports can use the loop without a
        // null check. The predicate also covers the thread publishing the loop before this wait
        // begins.
        p->ready.wait(lock, [p] { return p->loop != nullptr; });
        return p;
    }();
    return *instance;
}

bool post_to_main(Plugin& p, void (*fn)(void*), void* data) {
    // Counted before posting, because the task may run before post returns; counting afterwards
    // would let wait_idle see zero with work still queued. A refused post takes the count back.
    p.outstanding.fetch_add(1);
    const bool posted = p.loop->post([&p, fn, data] {
        fn(data);
        // Lowered after fn returns, so a task that is still running also counts as outstanding.
        p.outstanding.fetch_sub(1);
    });
    if (!posted) p.outstanding.fetch_sub(1);
    return posted;
}

}  // namespace

extern "C" {

FAKE_PLUGIN_EXPORT uint64_t corvane_engine_context_main_thread_id(void) { return plugin().main_thread; }

FAKE_PLUGIN_EXPORT int32_t corvane_engine_context_texture_registrar(int64_t engine_handle, void** registrar) {
    Plugin& p = plugin();
    // The thread is checked before the handle, so a call from another thread gets the
    // invalid-thread code even for an unknown handle. The output pointer is written just on
    // success.
    if (kest::platform::current_thread_id() != p.main_thread) return CORVANE_ENGINE_CONTEXT_INVALID_THREAD;
    std::lock_guard lock(p.mutex);
    auto it = p.engines.find(engine_handle);
    if (it == p.engines.end()) return CORVANE_ENGINE_CONTEXT_INVALID_HANDLE;
    if (!it->second.accepted_version) return CORVANE_ENGINE_CONTEXT_INVALID_VERSION;
    *registrar = it->second.registrar;
    return CORVANE_ENGINE_CONTEXT_OK;
}

FAKE_PLUGIN_EXPORT int32_t corvane_engine_context_run_on_main_thread(void (*fn)(void* data), void* data) {
    Plugin& p = plugin();
    // A null callback, a refusing plugin and a failed post share one result code, so a caller
    // cannot tell them apart.
    if (!fn || p.refusing.load()) return CORVANE_ENGINE_CONTEXT_INVALID_THREAD;
    if (!post_to_main(p, fn, data)) return CORVANE_ENGINE_CONTEXT_INVALID_THREAD;
    // The task may already have run when this count rises, so a test should not expect the new
    // value from inside its callback.
    p.accepted.fetch_add(1);
    return CORVANE_ENGINE_CONTEXT_OK;
}

// There is one slot: a later registration replaces the earlier one.
FAKE_PLUGIN_EXPORT void corvane_engine_context_register_destroy_notification(void (*fn)(int64_t engine_handle)) {
    Plugin& p = plugin();
    std::lock_guard lock(p.mutex);
    p.destroy_notification = fn;
}

FAKE_PLUGIN_EXPORT void fake_engine_context_add_engine(int64_t engine_handle, void* registrar,
                                                       bool accepted_version) {
    Plugin& p = plugin();
    std::lock_guard lock(p.mutex);
    // Adding a handle again overwrites its previous entry.
    p.engines[engine_handle] = EngineEntry{registrar, accepted_version};
}

// Affects run_on_main_thread alone. The test controls below post to the loop directly and keep
// working while posts are refused.
FAKE_PLUGIN_EXPORT void fake_engine_context_set_refusing(bool refusing) { plugin().refusing.store(refusing); }

// Returns at once; the sleep happens on the main thread, and tasks posted later queue up behind
// it. It counts as outstanding, so wait_idle waits for it too.
FAKE_PLUGIN_EXPORT void fake_engine_context_occupy_main_thread(int32_t milliseconds) {
    Plugin& p = plugin();
    p.outstanding.fetch_add(1);
    p.loop->post([&p, milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        p.outstanding.fetch_sub(1);
    });
}

// Grows for the life of the process, so a test should compare it with a value read earlier.
FAKE_PLUGIN_EXPORT int64_t fake_engine_context_accepted_posts(void) { return plugin().accepted.load(); }

// Runs fn on the main thread (also while refusing) and waits for it.
FAKE_PLUGIN_EXPORT bool fake_engine_context_run_and_wait(void (*fn)(void* data), void* data, int32_t timeout_ms) {
    Plugin& p = plugin();
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared between caller and task: after a timeout the caller leaves, and the task can still
    // set the flag on a live object.
    auto done = std::make_shared<Done>();
    p.outstanding.fetch_add(1);
    p.loop->post([&p, fn, data, done] {
        fn(data);
        {
            // Setting the flag under the lock prevents a lost wake-up between the waiter's check
            // and its sleep.
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
        p.outstanding.fetch_sub(1);
    });
    std::unique_lock lock(done->mutex);
    // Must not be called on the main thread: the wait would block the loop that has to run the
    // task, and would end in a timeout.
    return done->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done->done; });
}

// Waits until everything posted to the main thread so far has run.
FAKE_PLUGIN_EXPORT bool fake_engine_context_wait_idle(int32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The counter covers all posters, so tasks added during the wait prolong it. A counted task
    // that called this itself would keep the count above zero until the deadline.
    while (plugin().outstanding.load() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // extern "C"
