#include "scrcpy/video/band_workers.h"

#include "logging/log.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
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
    std::size_t i = next_task_.load(std::memory_order_relaxed);
    for (;;) {
        // Acquire: what was ready before a release is seen by its task.
        if (i >= released_.load(std::memory_order_acquire)) return ran;
        if (!next_task_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) continue;
        batch.function(batch.context, i);
        ++ran;
        i = next_task_.load(std::memory_order_relaxed);
    }
}

void BandWorkers::leave_batch(std::unique_lock<std::mutex>& lock, std::size_t ran) {
    unfinished_ -= ran;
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

void BandWorkers::drop_unreleased() {
    holding_.store(false);
    const std::size_t released = released_.load(std::memory_order_relaxed);
    if (released >= batch_.tasks) return;
    unfinished_ -= batch_.tasks - released;
    batch_.tasks = released;
    if (unfinished_ == 0) completed_ = true;
}

void BandWorkers::run_here(std::unique_lock<std::mutex>& lock) {
    const Batch batch = batch_;
    lock.unlock();
    const std::size_t ran = take_tasks(batch);
    lock.lock();
    leave_batch(lock, ran);
}

void BandWorkers::finish() {
    std::unique_lock lock(mutex_);
    if (open_) {
        drop_unreleased();
        // Released tasks nobody is left to take (the helpers were stopped).
        if (threads_.empty() && task_waiting()) run_here(lock);
    }
    // A helper that joined late may still be looking for a task: the batch
    // (and the caller's context) must outlive it.
    finished_.wait(lock, [this] { return batch_over(); });
    open_ = false;
}

void BandWorkers::open_batch(const Batch& batch, std::size_t released) {
    batch_ = batch;
    next_task_.store(0, std::memory_order_relaxed);
    released_.store(released, std::memory_order_release);
    unfinished_ = batch.tasks;
    open_ = true;
    completed_ = batch.tasks == 0;
}

void BandWorkers::start(std::size_t tasks, TaskFunction function, void* context, DoneFunction done) {
    finish();
    const Batch batch{function, done, context, tasks};
    if (threads_.empty() || tasks < 2) {
        next_task_.store(0, std::memory_order_relaxed);
        released_.store(tasks, std::memory_order_relaxed);
        take_tasks(batch);
        if (done) done(context);
        return;
    }
    std::unique_lock lock(mutex_);
    open_batch(batch, tasks);
    lock.unlock();
    wake_.notify_all();
    const std::size_t ran = take_tasks(batch);
    lock.lock();
    leave_batch(lock, ran);
}

void BandWorkers::open(std::size_t tasks, TaskFunction function, void* context) {
    finish();
    std::lock_guard lock(mutex_);
    open_batch(Batch{function, nullptr, context, tasks}, 0);
    holding_.store(tasks > 0 && !threads_.empty());
}

void BandWorkers::release(std::size_t tasks) {
    std::unique_lock lock(mutex_);
    const std::size_t before = released_.load(std::memory_order_relaxed);
    const std::size_t now = std::min(tasks, batch_.tasks);
    if (!open_ || now <= before) return;
    released_.store(now);
    if (now == batch_.tasks) holding_.store(false);
    if (threads_.empty()) {
        run_here(lock);
        return;
    }
    lock.unlock();
    // A helper awake (see wait_awake) or still at work takes it without a
    // wake-up. Sequentially consistent with the spinner's count: either it
    // is seen here, or the spinner sees this release before it sleeps.
    if (spinners_.load() > 0) return;
    if (now - before == 1) {
        wake_.notify_one();
    } else {
        wake_.notify_all();
    }
}

void BandWorkers::complete() {
    std::unique_lock lock(mutex_);
    if (!open_) return;
    // What is left is the last rows' few tasks: waking a helper for them
    // would take longer than doing them.
    released_.store(batch_.tasks, std::memory_order_release);
    holding_.store(false);
    run_here(lock);
    lock.unlock();
    finish();
}

void BandWorkers::helper_main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (open_ && task_waiting()); });
        if (stopping_) return;
        const Batch batch = batch_;
        ++inside_;
        lock.unlock();
        const std::size_t ran = take_tasks(batch);
        lock.lock();
        --inside_;
        leave_batch(lock, ran);
        // More rows of a held batch come soon: one helper waits for them
        // awake, the others sleep.
        if (holding_.load()) {
            if (spinners_.fetch_add(1) == 0) {
                lock.unlock();
                wait_awake();
                lock.lock();
            }
            spinners_.fetch_sub(1);
        }
    }
}

void BandWorkers::wait_awake() {
    // Longer than a decoder takes for a band of rows at 1080p.
    constexpr auto kAwake = std::chrono::milliseconds(2);
    const auto give_up = std::chrono::steady_clock::now() + kAwake;
    while (holding_.load() && !task_waiting() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
}

}  // namespace kest
