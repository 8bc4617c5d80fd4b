#include "scrcpy/video/band_workers.h"

#include "logging/log.h"
#include "platform/thread.h"

#include <string>

namespace kest {

BandWorkers::BandWorkers(std::size_t helpers) {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        auto thread = NamedThread::spawn("kest-video-convert-" + std::to_string(i), [this] {
            // They do the decode thread's work and run at its priority.
            platform::raise_current_thread_priority();
            helper_main();
        });
        if (!thread) {
            log_warn(log_target::kVideo, "Colour conversion helper thread not started: {}", thread.error().message());
            break;
        }
        threads_.push_back(std::move(*thread));
    }
}

BandWorkers::~BandWorkers() { stop(); }

void BandWorkers::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins each
}

std::size_t BandWorkers::take_tasks(const Batch& batch) {
    std::size_t ran = 0;
    for (;;) {
        const std::size_t i = next_task_.fetch_add(1, std::memory_order_relaxed);
        if (i >= batch.tasks) return ran;
        batch.function(batch.context, i);
        ++ran;
    }
}

void BandWorkers::run_batch(std::size_t tasks, TaskFunction function, void* context) {
    const Batch batch{function, context, tasks};
    if (threads_.empty() || tasks < 2) {
        next_task_.store(0, std::memory_order_relaxed);
        take_tasks(batch);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        batch_ = batch;
        next_task_.store(0, std::memory_order_relaxed);
        unfinished_ = tasks;
        open_ = true;
        ++generation_;
    }
    wake_.notify_all();
    const std::size_t ran = take_tasks(batch);
    std::unique_lock lock(mutex_);
    unfinished_ -= ran;
    // A helper that joined late may still be looking for a task: the batch
    // (and the caller's context) must outlive it.
    finished_.wait(lock, [this] { return unfinished_ == 0 && inside_ == 0; });
    open_ = false;
}

void BandWorkers::helper_main() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (!open_) continue;  // woke after that batch was over
        const Batch batch = batch_;
        ++inside_;
        lock.unlock();
        const std::size_t ran = take_tasks(batch);
        lock.lock();
        --inside_;
        unfinished_ -= ran;
        if (unfinished_ == 0 && inside_ == 0) finished_.notify_one();
    }
}

}  // namespace kest
