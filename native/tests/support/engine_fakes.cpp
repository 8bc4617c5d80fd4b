/*
 * Loads the fake engine and fake plugin libraries and binds their exports to the function pointers
 * of a single process-wide object. The first call to get() does the loading and registers the
 * known engine handles with the plugin; reset() then brings both fakes to rest between tests. A
 * library or export that cannot be found aborts the program, so tests can call the bound pointers
 * without checking them.
 */
#include "engine_fakes.h"

#include <corvane_engine_context.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kest::testing {

namespace {

// Fn is deduced from the member passed in, so the member's declared type decides what the symbol
// is cast to. The name lookup cannot check that the signature matches.
template <class Fn>
void bind_symbol(const platform::DynamicLibrary& library, const char* name, Fn& out) {
    out = platform::symbol_as<Fn>(library.symbol(name));
    if (!out) {
        std::fprintf(stderr, "test fakes: missing export %s\n", name);
        std::abort();
    }
}

platform::DynamicLibrary load_or_abort(const char* path) {
    auto library = platform::DynamicLibrary::load(path);
    if (!library) {
        std::fprintf(stderr, "test fakes: %s\n", library.error().debug().c_str());
        std::abort();
    }
    return std::move(*library);
}

// Adapter for the plugin's C interface, which takes a plain function pointer and a void pointer:
// data is the address of the std::function to call.
void run_function(void* data) { (*static_cast<const std::function<void()>*>(data))(); }

}  // namespace

// The static initialiser runs once even with concurrent callers. The object is not deleted, so
// both libraries stay loaded while their threads may still be running.
EngineFakes& EngineFakes::get() {
    static EngineFakes* fakes = [] {
        auto* f = new EngineFakes();
        f->bind();
        return f;
    }();
    return *fakes;
}

void EngineFakes::bind() {
    engine_ = load_or_abort(KEST_FAKE_ENGINE_PATH);
    plugin_ = load_or_abort(KEST_FAKE_PLUGIN_PATH);
    bind_symbol(*engine_, "fake_engine_registrar", registrar);
    bind_symbol(*engine_, "fake_engine_reset", reset_engine);
    bind_symbol(*engine_, "fake_engine_texture_count", texture_count);
    bind_symbol(*engine_, "fake_engine_count", count);
    bind_symbol(*engine_, "fake_engine_last_thread", last_thread);
    bind_symbol(*engine_, "fake_engine_fail_next_registration", fail_next_registration);
    bind_symbol(*engine_, "fake_engine_pulls", pulls);
    bind_symbol(*engine_, "fake_engine_bad_buffers", bad_buffers);
    bind_symbol(*engine_, "fake_engine_wait_idle", wait_engine_idle);
    bind_symbol(*engine_, "fake_engine_last_frame", last_frame_raw);
    bind_symbol(*engine_, "fake_engine_set_holding", set_holding);
    bind_symbol(*engine_, "fake_engine_release_held", release_held);
    bind_symbol(*plugin_, "fake_engine_context_add_engine", add_engine);
    bind_symbol(*plugin_, "fake_engine_context_set_refusing", set_refusing);
    bind_symbol(*plugin_, "fake_engine_context_occupy_main_thread", occupy_main_thread);
    bind_symbol(*plugin_, "fake_engine_context_accepted_posts", accepted_posts);
    bind_symbol(*plugin_, "fake_engine_context_run_and_wait", run_and_wait);
    bind_symbol(*plugin_, "fake_engine_context_wait_idle", wait_main_idle);
    // Possible only after binding. Handle 42 resolves to the registrar, 43 is known but answered
    // with the invalid-version code, and 77 is left out so that it stays unknown.
    add_engine(kEngineHandle, registrar(), true);
    add_engine(kRejectedVersionHandle, registrar(), false);
}

void EngineFakes::reset() {
    // The order matters: normal behaviour is restored and held buffers are released first, then
    // both sides are given time to finish, and the engine is reset last so that late work does not
    // count towards the next test.
    set_refusing(false);
    set_holding(false);
    release_held();
    EXPECT_TRUE(wait_main_idle(20000));
    EXPECT_TRUE(wait_engine_idle(20000));
    reset_engine();
}

void EngineFakes::run_on_main_thread(const std::function<void()>& fn) {
    // The const_cast is needed because the interface takes a plain void pointer; run_function
    // casts back to const. A failed ASSERT leaves just this helper, and the calling test carries
    // on.
    ASSERT_TRUE(run_and_wait(&run_function, const_cast<std::function<void()>*>(&fn), 20000));
}

bool EngineFakes::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

EngineFakes::Frame EngineFakes::last_frame(std::int64_t texture_id) {
    Frame frame;
    // The first call passes no buffer and just asks for the length, negative when there is no
    // frame; the second fills the buffer sized from it.
    const std::int32_t length = last_frame_raw(texture_id, nullptr, 0, &frame.width, &frame.height);
    if (length < 0) return {};
    frame.bytes.resize(static_cast<std::size_t>(length));
    last_frame_raw(texture_id, frame.bytes.data(), length, &frame.width, &frame.height);
    return frame;
}

std::uint64_t EngineFakes::main_thread_id() const {
    // Looked up on each call under the name from the plugin's public header, not bound once like
    // the test controls.
    auto fn = platform::symbol_as<CorvaneEngineContextMainThreadIdFn>(
        plugin_->symbol(CORVANE_ENGINE_CONTEXT_MAIN_THREAD_ID_SYMBOL));
    return fn();
}

}  // namespace kest::testing
