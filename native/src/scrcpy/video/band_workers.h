#pragma once

#include "core/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kest {

// A small fork-join pool for the decode thread: run() hands the tasks of one
// batch to the helper threads and to the calling thread alike and returns
// once every task has finished. Everything is set up front: a batch
// allocates nothing and its locks are held only for a few instructions. The
// helpers are started by the constructor and stopped (each finishes at most
// the task it is running) by stop() or the destructor. One caller at a time.
class BandWorkers {
public:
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
        run_batch(tasks, [](void* context, std::size_t i) { (*static_cast<Task*>(context))(i); }, &task);
    }

    // Idempotent. run() after stop() does all tasks on the calling thread.
    void stop();

private:
    using TaskFunction = void (*)(void* context, std::size_t index);

    struct Batch {
        TaskFunction function = nullptr;
        void* context = nullptr;
        std::size_t tasks = 0;
    };

    void run_batch(std::size_t tasks, TaskFunction function, void* context);
    void helper_main();
    // Takes task indices until none is left; returns how many it ran.
    std::size_t take_tasks(const Batch& batch);

    std::mutex mutex_;
    std::condition_variable wake_;      // a batch was opened, or stop
    std::condition_variable finished_;  // the last task or helper left the batch
    Batch batch_;                       // guarded by mutex_
    std::uint64_t generation_ = 0;      // guarded; one step per batch
    bool open_ = false;                 // guarded; helpers may join the batch
    std::size_t unfinished_ = 0;        // guarded; tasks of the batch not yet done
    std::size_t inside_ = 0;            // guarded; helpers working on the batch
    bool stopping_ = false;             // guarded
    std::atomic<std::size_t> next_task_{0};
    std::vector<NamedThread> threads_;
};

}  // namespace kest
