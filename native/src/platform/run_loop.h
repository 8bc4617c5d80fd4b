#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.h"

namespace kest::platform {

// Work posted to one thread, its owner, from any thread. On Windows a
// message-only window of the owner: the owner's message loop (any loop that
// dispatches its messages) runs the work. Elsewhere a queue that the owner
// drains in run() or run_pending(); when the owner runs some other loop, the
// `wake_owner` hook given at creation is called after each post so that the
// owner can be asked to call run_pending(). A hook that answers false
// (the owner cannot be reached) takes the task back out: post() fails.
class RunLoop {
public:
    using Task = std::function<void()>;

    // A task built once and posted again and again without allocating, for
    // work that repeats (such as "a frame is available"). At most one
    // posting of it waits at a time: posting it while it waits does nothing.
    class Notice {
    public:
        explicit Notice(Task task) : task_(std::move(task)) {}
        Notice(const Notice&) = delete;
        Notice& operator=(const Notice&) = delete;

        // On the owner thread: clears the waiting mark, then runs the task.
        void run() {
            waiting.store(false);
            task_();
        }

        std::atomic<bool> waiting{false};
        // Holds the notice alive while a posting of it waits.
        std::shared_ptr<Notice> self_while_waiting;

    private:
        Task task_;
    };

    // Binds a loop to the calling thread.
    static Result<std::shared_ptr<RunLoop>> create_for_current_thread(std::function<bool()> wake_owner = {});

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Queues `task` for the owner thread. False when it could not be queued
    // (the task is then dropped on the calling thread).
    bool post(Task task);

    // Queues `notice` for the owner thread unless it already waits there.
    // False when it could not be queued.
    bool post(const std::shared_ptr<Notice>& notice);

    // True on the thread that created the loop.
    bool is_owner_thread() const;

    // Owner thread only: runs the work queued so far, returns how many ran.
    std::size_t run_pending();

    // Owner thread only: runs work as it comes until quit() is called.
    void run();

    // Any thread: makes run() return after the task it is running.
    void quit();

    struct State;

private:
    explicit RunLoop(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace kest::platform
