/*
 * A queue under a mutex carries work from any thread to the owner. post() appends a numbered task,
 * signals a waiting run() and then calls the wake hook, if one was given, for an owner that drains
 * through run_pending() instead. Both drains call tasks with the mutex released, so a task may
 * itself post or quit.
 */
#include "platform/run_loop.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/thread.h"

namespace kest::platform {

// The mutex guards tasks, next_sequence and quit; owner and wake_owner are set before the loop is
// shared and are read without it.
struct RunLoop::State {
    std::uint64_t owner = 0;
    std::function<bool()> wake_owner;
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::pair<std::uint64_t, Task>> tasks;
    std::uint64_t next_sequence = 0;
    bool quit = false;
};

Result<std::shared_ptr<RunLoop>> RunLoop::create_for_current_thread(std::function<bool()> wake_owner) {
    auto state = std::make_unique<State>();
    state->owner = current_thread_id();
    state->wake_owner = std::move(wake_owner);
    return std::shared_ptr<RunLoop>(new RunLoop(std::move(state)));
}

RunLoop::RunLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunLoop::~RunLoop() = default;

bool RunLoop::post(Task task) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(state_->mutex);
        sequence = state_->next_sequence++;
        state_->tasks.emplace_back(sequence, std::move(task));
    }
    state_->queued.notify_one();
    // Called without the mutex, so the hook may itself use the loop.
    if (!state_->wake_owner || state_->wake_owner()) return true;
    // The owner cannot be reached: take the task back unless it already ran.
    Task unrun;
    {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->tasks.begin(); it != state_->tasks.end(); ++it) {
            // Positions shift as the owner drains, so the number identifies the task.
            if (it->first == sequence) {
                unrun = std::move(it->second);
                state_->tasks.erase(it);
                break;
            }
        }
    }
    return false;
}

bool RunLoop::is_owner_thread() const { return current_thread_id() == state_->owner; }

std::size_t RunLoop::run_pending() {
    std::deque<std::pair<std::uint64_t, Task>> batch;
    {
        std::lock_guard lock(state_->mutex);
        // Tasks posted by this batch wait for the next call: with 3 queued and one of them posting
        // another, this returns 3 and leaves 1.
        batch.swap(state_->tasks);
    }
    for (auto& entry : batch) entry.second();
    return batch.size();
}

void RunLoop::run() {
    std::unique_lock lock(state_->mutex);
    while (true) {
        state_->queued.wait(lock, [&] { return state_->quit || !state_->tasks.empty(); });
        // Quit wins over queued tasks, which stay for a later run(); resetting the flag makes that
        // run possible.
        if (state_->quit) {
            state_->quit = false;
            return;
        }
        Task task = std::move(state_->tasks.front().second);
        state_->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task captured goes here, on the owner
        lock.lock();
    }
}

void RunLoop::quit() {
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
    }
    state_->queued.notify_all();
}

}  // namespace kest::platform
