/*
 * Runs queued jobs on up to four detached threads, posts byte messages to Dart ports through a
 * function the host registers, and allocates the request buffers. The first ensure_handler or
 * queue_job call creates the pool, and its outcome is kept for the rest of the process. Jobs pass
 * through one mutex-guarded queue; a job that throws ends the process.
 */
#include "bridge/runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "bridge/dart_message.h"
#include "bridge/fatal.h"
#include "platform/stderr.h"

namespace kest::bridge {

namespace {

std::atomic<PostFn> g_post{nullptr};

// The worker pool lives until the process ends. Its threads are detached and
// share the queue with the pool, so nothing needs to join them at exit.
struct JobQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
};

constexpr unsigned kWorkers = 4;

[[noreturn]] void die_in_worker(std::string_view what) {
    platform::write_stderr(std::string("kest_lib_corvane: fatal error in a worker job: ").append(what).append("\n"));
    std::_Exit(kFatalExitCode);
}

void worker_main(const std::shared_ptr<JobQueue>& queue) {
    for (;;) {
        // Declared inside the loop so that a finished job and what it captured are destroyed
        // before the worker waits again.
        std::function<void()> job;
        {
            std::unique_lock lock(queue->mutex);
            // The predicate covers spurious wake-ups and jobs queued before this worker began to
            // wait. The lock ends with the block, so jobs can run in parallel.
            queue->ready.wait(lock, [&] { return !queue->jobs.empty(); });
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // Jobs report through their replies; an exception would be a fault of
        // ours, and must not leave the thread.
        try {
            job();
        } catch (const std::exception& e) {
            die_in_worker(e.what());
        } catch (...) {
            die_in_worker("unknown exception");
        }
    }
}

struct Handler {
    std::shared_ptr<JobQueue> queue;
    Status status;
};

// Each started thread holds its own copy of the queue pointer. When a start fails, a use count of
// 1 means no worker is running and the pool is refused; with two threads started the count is 3
// and the pool carries on with those two.
Handler create_handler() {
    auto queue = std::make_shared<JobQueue>();
    try {
        for (unsigned i = 0; i < kWorkers; ++i) {
            std::thread([queue] { worker_main(queue); }).detach();
        }
    } catch (const std::system_error& e) {
        // Threads already started keep serving the queue.
        if (queue.use_count() == 1) return {nullptr, fail(Error(e.what()).context("cannot start the worker pool"))};
    }
    return {std::move(queue), {}};
}

const Handler& handler() {
    static const Handler instance = create_handler();
    return instance;
}

std::terminate_handler g_previous_terminate = nullptr;

void report_termination() {
    platform::write_stderr("kest_lib_corvane: fatal error: the process is terminating\n");
    // The earlier handler is not expected to return; the abort below covers the case where it does
    // or none was set.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void set_post_function(PostFn post) { g_post.store(post); }

bool post_bytes(DartPort port, const std::vector<std::uint8_t>& bytes) {
    const PostFn post = g_post.load();
    if (post == nullptr) return false;
    DartCObject message{};
    message.kind = kDartKindTypedData;
    message.value.as_typed_data.type = kDartTypedDataUint8;
    message.value.as_typed_data.length = static_cast<std::intptr_t>(bytes.size());
    // The message borrows the vector's memory, so `bytes` must stay alive until the post function
    // returns.
    message.value.as_typed_data.values = bytes.data();
    return post(port, &message);
}

StreamCloser::~StreamCloser() { post_bytes(port_, {kEndOfStreamAction}); }

StreamSink make_stream_sink(DartPort port) { return StreamSink{std::make_shared<StreamCloser>(port), port}; }

Status ensure_handler() { return handler().status; }

Status queue_job(std::function<void()> job) {
    const auto& queue = handler().queue;
    if (!queue) return fail("the worker pool is not running");
    {
        std::lock_guard lock(queue->mutex);
        queue->jobs.push_back(std::move(job));
    }
    // Signalled after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    queue->ready.notify_one();
    return {};
}

void run_default_setup() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_terminate = std::set_terminate(report_termination); });
}

std::uint8_t* allocate_buffer(std::int32_t capacity) {
    if (capacity <= 0) return nullptr;
    return new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)];
}

// The capacity is not needed: delete[] works from the pointer alone and accepts null.
void free_buffer(std::uint8_t* ptr, std::int32_t /*capacity*/) { delete[] ptr; }

}  // namespace kest::bridge
