#pragma once

#include "core/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kest {

// A small fork-join pool for the decode thread: a batch's tasks run on the
// helper threads and on the calling thread alike. start() returns as soon as
// no task is left to begin, without waiting for the ones still running on
// helpers; whichever thread finishes the last task then calls the batch's
// completion, so that the caller never waits for a straggler. finish() waits
// until the batch, its completion included, is over. Everything is set up
// front: a batch allocates nothing and its locks are held only for a few
// instructions. The helpers are started by the constructor and stopped (each
// finishes the batch it is working on) by stop() or the destructor. One
// caller at a time.
class BandWorkers {
public:
    using TaskFunction = void (*)(void* context, std::size_t index);
    using DoneFunction = void (*)(void* context);

    // Starts up to `helpers` threads; a thread the system refuses is left out.
    explicit BandWorkers(std::size_t helpers);
    ~BandWorkers();

    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // Threads that share the work besides the caller.
    std::size_t helpers() const { return threads_.size(); }

    // Runs task(i) for every i in [0, tasks), each exactly once, on any of
    // the threads; returns when all are done. Writes made by a task are
    // visible to the caller afterwards.
    template <class Task>
    void run(std::size_t tasks, Task& task) {
        start(tasks, [](void* context, std::size_t i) { (*static_cast<Task*>(context))(i); }, &task, nullptr);
        finish();
    }

    // Finishes the batch before, then opens one: task(context, i) for every
    // i in [0, tasks), then done(context) (when given) on the thread that ran
    // the last task. Returns once every task has begun; `context` must stay
    // valid until finish() returns.
    void start(std::size_t tasks, TaskFunction task, void* context, DoneFunction done);

    // Waits until the open batch, if any, and its completion are over; what
    // they wrote is visible to the caller afterwards.
    void finish();

    // Idempotent. Batches after stop() run wholly on the calling thread.
    void stop();

private:
    struct Batch {
        TaskFunction function = nullptr;
        DoneFunction done = nullptr;
        void* context = nullptr;
        std::size_t tasks = 0;
    };

    void helper_main();
    // Takes task indices until none is left; returns how many it ran.
    std::size_t take_tasks(const Batch& batch);
    // Counts a thread's tasks out; the thread that ran the last one calls
    // the completion, with `lock` released meanwhile.
    void leave_batch(std::unique_lock<std::mutex>& lock, std::size_t ran);
    bool batch_over() const { return !open_ || (completed_ && inside_ == 0); }

    std::mutex mutex_;
    std::condition_variable wake_;      // a batch was opened, or stop
    std::condition_variable finished_;  // the batch's completion returned, or the last helper left it
    Batch batch_;                       // guarded by mutex_
    std::uint64_t generation_ = 0;      // guarded; one step per batch
    bool open_ = false;                 // guarded; a batch was started and not yet finished
    bool completed_ = false;            // guarded; every task and the completion returned
    std::size_t unfinished_ = 0;        // guarded; tasks of the batch not yet done
    std::size_t inside_ = 0;            // guarded; helpers working on the batch
    bool stopping_ = false;             // guarded
    std::atomic<std::size_t> next_task_{0};
    std::vector<NamedThread> threads_;
};

}  // namespace kest
