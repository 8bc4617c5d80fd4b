/*
 * Spreads one batch of indexed tasks over the calling thread and the helpers. start() publishes
 * the batch under the mutex and steps the generation that wakes the helpers; each thread then
 * draws indices from one atomic counter and reports through leave_batch(). The thread that brings
 * the unfinished count to zero runs the completion, and finish() waits for that and for helpers
 * still inside.
 */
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
        // Relaxed is enough: the counter only hands out distinct indices, and the mutex orders the
        // batch's data. Each thread overshoots once, so 3 tasks on 2 threads leave it at 5.
        const std::size_t i = next_task_.fetch_add(1, std::memory_order_relaxed);
        if (i >= batch.tasks) return ran;
        batch.function(batch.context, i);
        ++ran;
    }
}

void BandWorkers::leave_batch(std::unique_lock<std::mutex>& lock, std::size_t ran) {
    unfinished_ -= ran;
    // A thread that ran nothing may also find the count at zero; it must not call the completion
    // again.
    if (ran > 0 && unfinished_ == 0) {
        // Outside the lock: the completion may take locks of its own.
        const Batch batch = batch_;
        lock.unlock();
        if (batch.done) batch.done(batch.context);
        lock.lock();
        completed_ = true;
    }
    if (batch_over()) finished_.notify_all();
}

void BandWorkers::finish() {
    std::unique_lock lock(mutex_);
    // A helper that joined late may still be looking for a task: the batch
    // (and the caller's context) must outlive it.
    finished_.wait(lock, [this] { return batch_over(); });
    open_ = false;
}

void BandWorkers::start(std::size_t tasks, TaskFunction function, void* context, DoneFunction done) {
    finish();
    const Batch batch{function, done, context, tasks};
    // Run inline, the batch never sets open_, so a later finish() returns at once.
    if (threads_.empty() || tasks < 2) {
        next_task_.store(0, std::memory_order_relaxed);
        take_tasks(batch);
        if (done) done(context);
        return;
    }
    std::unique_lock lock(mutex_);
    batch_ = batch;
    next_task_.store(0, std::memory_order_relaxed);
    unfinished_ = tasks;
    open_ = true;
    completed_ = false;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    const std::size_t ran = take_tasks(batch);
    lock.lock();
    leave_batch(lock, ran);
}

void BandWorkers::helper_main() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (!open_ || unfinished_ == 0) continue;  // woke after that batch's work was over
        const Batch batch = batch_;
        // Counted before the mutex is released, so finish() cannot end the batch while this helper
        // holds a copy of it.
        ++inside_;
        lock.unlock();
        const std::size_t ran = take_tasks(batch);
        lock.lock();
        --inside_;
        leave_batch(lock, ran);
    }
}

}  // namespace kest
