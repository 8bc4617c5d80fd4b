#include "bridge/runtime.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/dart_message.h"
#include "core/thread.h"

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

std::shared_ptr<JobQueue>& job_queue() {
    static std::shared_ptr<JobQueue> queue;
    return queue;
}

void worker_main(std::shared_ptr<JobQueue> queue) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->ready.wait(lock, [&] { return !queue->jobs.empty(); });
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
    }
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
    message.value.as_typed_data.values = bytes.data();
    return post(port, &message);
}

StreamCloser::~StreamCloser() { post_bytes(port_, {kEndOfStreamAction}); }

StreamSink make_stream_sink(DartPort port) { return StreamSink{std::make_shared<StreamCloser>(port), port}; }

void ensure_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto queue = std::make_shared<JobQueue>();
        for (unsigned i = 0; i < kWorkers; ++i) {
            std::thread(worker_main, queue).detach();
        }
        job_queue() = std::move(queue);
    });
}

void queue_job(std::function<void()> job) {
    const auto& queue = job_queue();
    {
        std::lock_guard lock(queue->mutex);
        queue->jobs.push_back(std::move(job));
    }
    queue->ready.notify_one();
}

}  // namespace kest::bridge
