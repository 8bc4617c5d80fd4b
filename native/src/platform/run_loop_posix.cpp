#include "platform/run_loop.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace kest::platform {

namespace {

// Room for the posts between two pumps; the queues keep what they grew to,
// so steady posting allocates nothing.
constexpr std::size_t kReservedEntries = 64;

struct Entry {
    std::uint64_t sequence = 0;
    RunLoop::Task task;                      // a one-off task, or
    std::shared_ptr<RunLoop::Notice> notice;  // a pre-built one

    void run() {
        if (notice) {
            notice->run();
        } else if (task) {
            task();
        }
    }
};

}  // namespace

struct RunLoop::State {
    std::uint64_t owner = 0;
    std::function<bool()> wake_owner;
    std::mutex mutex;
    std::condition_variable queued;
    std::vector<Entry> tasks;
    // The batch the owner runs, swapped with `tasks` under the mutex and
    // emptied after running; only the owner touches it.
    std::vector<Entry> batch;
    std::uint64_t next_sequence = 0;
    bool quit = false;

    // Queues the entry and wakes the owner; when the owner cannot be reached
    // the entry is taken back out unless it already ran.
    bool enqueue(Entry entry);
};

bool RunLoop::State::enqueue(Entry entry) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex);
        sequence = next_sequence++;
        entry.sequence = sequence;
        tasks.push_back(std::move(entry));
    }
    queued.notify_one();
    if (!wake_owner || wake_owner()) return true;
    Entry unrun;
    {
        std::lock_guard lock(mutex);
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            if (it->sequence == sequence) {
                unrun = std::move(*it);
                tasks.erase(it);
                break;
            }
        }
    }
    // Released here, on the calling thread, after unlocking.
    return false;
}

Result<std::shared_ptr<RunLoop>> RunLoop::create_for_current_thread(std::function<bool()> wake_owner) {
    auto state = std::make_unique<State>();
    state->owner = current_thread_id();
    state->wake_owner = std::move(wake_owner);
    state->tasks.reserve(kReservedEntries);
    state->batch.reserve(kReservedEntries);
    return std::shared_ptr<RunLoop>(new RunLoop(std::move(state)));
}

RunLoop::RunLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunLoop::~RunLoop() = default;

bool RunLoop::post(Task task) { return state_->enqueue(Entry{0, std::move(task), nullptr}); }

bool RunLoop::post(const std::shared_ptr<Notice>& notice) {
    if (!notice) return false;
    if (notice->waiting.exchange(true)) return true;
    if (state_->enqueue(Entry{0, {}, notice})) return true;
    notice->waiting.store(false);
    return false;
}

bool RunLoop::is_owner_thread() const { return current_thread_id() == state_->owner; }

std::size_t RunLoop::run_pending() {
    // A task that pumps again from inside gets a batch of its own.
    std::vector<Entry> batch = std::move(state_->batch);
    {
        std::lock_guard lock(state_->mutex);
        batch.swap(state_->tasks);
    }
    for (auto& entry : batch) entry.run();
    const std::size_t ran = batch.size();
    batch.clear();  // what the tasks captured goes here, on the owner
    if (state_->batch.capacity() < batch.capacity()) state_->batch = std::move(batch);
    return ran;
}

void RunLoop::run() {
    std::unique_lock lock(state_->mutex);
    while (true) {
        state_->queued.wait(lock, [&] { return state_->quit || !state_->tasks.empty(); });
        if (state_->quit) {
            state_->quit = false;
            return;
        }
        Entry entry = std::move(state_->tasks.front());
        state_->tasks.erase(state_->tasks.begin());
        lock.unlock();
        entry.run();
        entry = Entry{};  // what the task captured goes here, on the owner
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
