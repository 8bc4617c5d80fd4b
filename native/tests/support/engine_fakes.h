#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine_fakes/fake_engine_controls.h"
#include "platform/dynamic_library.h"

namespace kest::testing {

// The fake Flutter engine and the fake engine-context plugin, loaded once per
// test program the way the host loads them, with their test controls bound.
// One engine handle is known to the plugin; another is of a form it rejects.
class EngineFakes {
public:
    static constexpr std::int64_t kEngineHandle = 42;
    static constexpr std::int64_t kRejectedVersionHandle = 43;
    static constexpr std::int64_t kUnknownHandle = 77;

    // Loads both on first use; later calls return the same fakes.
    static EngineFakes& get();

    // Back to a quiet state between tests: counters cleared, posts accepted,
    // buffers no longer held (and released).
    void reset();

    // Runs `fn` on the fake platform main thread and waits for it.
    void run_on_main_thread(const std::function<void()>& fn);

    // Polls `condition` until it holds or `limit` passes (a bound for hangs).
    static bool wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The last buffer the engine pulled for a texture (empty when none).
    struct Frame {
        std::vector<std::uint8_t> bytes;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    Frame last_frame(std::int64_t texture_id);

    FakeEngineRegistrarFn registrar = nullptr;
    FakeEngineResetFn reset_engine = nullptr;
    FakeEngineTextureCountFn texture_count = nullptr;
    FakeEngineCountFn count = nullptr;
    FakeEngineLastThreadFn last_thread = nullptr;
    FakeEngineFailNextRegistrationFn fail_next_registration = nullptr;
    FakeEnginePullsFn pulls = nullptr;
    FakeEngineBadBuffersFn bad_buffers = nullptr;
    FakeEngineWaitIdleFn wait_engine_idle = nullptr;
    FakeEngineLastFrameFn last_frame_raw = nullptr;
    FakeEngineSetHoldingFn set_holding = nullptr;
    FakeEngineReleaseHeldFn release_held = nullptr;

    FakePluginAddEngineFn add_engine = nullptr;
    FakePluginSetRefusingFn set_refusing = nullptr;
    FakePluginOccupyMainThreadFn occupy_main_thread = nullptr;
    FakePluginAcceptedPostsFn accepted_posts = nullptr;
    FakePluginRunAndWaitFn run_and_wait = nullptr;
    FakePluginWaitIdleFn wait_main_idle = nullptr;

    // The plugin's own answer to "which thread is main".
    std::uint64_t main_thread_id() const;

private:
    EngineFakes() = default;
    void bind();

    std::optional<platform::DynamicLibrary> engine_;
    std::optional<platform::DynamicLibrary> plugin_;
};

}  // namespace kest::testing
