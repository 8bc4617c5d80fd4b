#include "scrcpy/video/band_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kest {
namespace {

TEST(BandWorkers, EveryTaskRunsExactlyOnceInEveryBatch) {
    BandWorkers workers(3);
    ASSERT_EQ(workers.helpers(), 3u);
    std::vector<int> runs(16);
    for (int batch = 0; batch < 500; ++batch) {
        const std::size_t tasks = 1 + static_cast<std::size_t>(batch) % runs.size();
        std::fill(runs.begin(), runs.end(), 0);
        // Plain writes: run() makes them visible to the caller.
        auto task = [&](std::size_t i) { ++runs[i]; };
        workers.run(tasks, task);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i], i < tasks ? 1 : 0) << "batch " << batch << " task " << i;
        }
    }
}

// Task 0 waits until task 1 has started: only a second thread can start it
// while the first is waiting.
TEST(BandWorkers, TasksRunSideBySide) {
    BandWorkers workers(2);
    for (int batch = 0; batch < 20; ++batch) {
        std::atomic<bool> second_started{false};
        bool overlapped = false;
        auto task = [&](std::size_t i) {
            if (i == 1) {
                second_started = true;
                return;
            }
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!second_started && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            overlapped = second_started;
        };
        workers.run(2, task);
        ASSERT_TRUE(overlapped) << "batch " << batch;
    }
}

// A batch whose task 0 (on the caller) waits until a helper has begun task
// 1, which then waits for `release`: start() must return while task 1 runs,
// and the helper completes the batch.
struct StragglerBatch {
    std::atomic<bool> helper_started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> task_1_done{false};
    std::atomic<int> completions{0};
    std::atomic<bool> completed_after_tasks{false};
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id completed_on;

    static void wait_for(const std::atomic<bool>& flag) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!flag.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
    static void task(void* context, std::size_t i) {
        auto& b = *static_cast<StragglerBatch*>(context);
        if (i == 0) {
            wait_for(b.helper_started);
            return;
        }
        b.helper_started = true;
        wait_for(b.release);
        b.task_1_done = true;
    }
    static void done(void* context) {
        auto& b = *static_cast<StragglerBatch*>(context);
        b.completed_on = std::this_thread::get_id();
        b.completed_after_tasks = b.task_1_done.load();
        ++b.completions;
    }
};

TEST(BandWorkers, StartLeavesAStragglerToCompleteTheBatch) {
    BandWorkers workers(1);
    ASSERT_EQ(workers.helpers(), 1u);
    StragglerBatch batch;
    workers.start(2, StragglerBatch::task, &batch, StragglerBatch::done);
    EXPECT_FALSE(batch.task_1_done) << "start() waited for the helper's task";
    EXPECT_EQ(batch.completions, 0);
    batch.release = true;
    workers.finish();
    EXPECT_EQ(batch.completions, 1);
    EXPECT_TRUE(batch.completed_after_tasks);
    EXPECT_NE(batch.completed_on, batch.caller) << "the thread that ran the last task completes the batch";
}

// A stop while a helper still works on the batch lets it finish, completion
// included, and returns once it has.
TEST(BandWorkers, StopWithABatchInFlightCompletesIt) {
    BandWorkers workers(1);
    StragglerBatch batch;
    workers.start(2, StragglerBatch::task, &batch, StragglerBatch::done);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        batch.release = true;
    });
    workers.stop();
    EXPECT_EQ(batch.completions, 1);
    workers.finish();
    releaser.join();
    EXPECT_EQ(batch.completions, 1);
}

TEST(BandWorkers, AfterStopTheCallerDoesEveryTask) {
    BandWorkers workers(2);
    workers.stop();
    workers.stop();
    EXPECT_EQ(workers.helpers(), 0u);
    const auto caller = std::this_thread::get_id();
    int ran = 0;
    auto task = [&](std::size_t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++ran;
    };
    workers.run(5, task);
    EXPECT_EQ(ran, 5);
}

// A batch opened with its tasks held back: only released tasks run, on the
// helpers (none on the caller until complete()), each once; finish() drops
// the rest. Without helpers, or once they are stopped, the caller runs the
// released ones itself.
struct HeldBatch {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(8);
    std::atomic<int> on_caller{0};
    std::thread::id caller = std::this_thread::get_id();

    static void task(void* context, std::size_t i) {
        auto& b = *static_cast<HeldBatch*>(context);
        ++b.runs[i];
        if (std::this_thread::get_id() == b.caller) ++b.on_caller;
    }
    int ran() const {
        int n = 0;
        for (const auto& r : runs) n += r.load();
        return n;
    }
    void wait_for_runs(int n) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ran() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
};

TEST(BandWorkers, HeldBackTasksRunOnlyOnceReleased) {
    enum class End { Complete, Finish, StopThenFinish };
    struct Case {
        const char* name;
        std::size_t helpers;
        End end;
        int expected_runs;  // of the 8 tasks, 3 released before the end
    };
    const Case cases[] = {
        {"completed with helpers", 2, End::Complete, 8},
        {"finished with helpers", 2, End::Finish, 3},
        {"helpers stopped, then finished", 2, End::StopThenFinish, 3},
        {"completed without helpers", 0, End::Complete, 8},
        {"finished without helpers", 0, End::Finish, 3},
    };
    for (const auto& c : cases) {
        BandWorkers workers(c.helpers);
        HeldBatch batch;
        workers.open(batch.runs.size(), HeldBatch::task, &batch);
        workers.release(1);
        workers.release(3);
        workers.release(2);  // a smaller count changes nothing
        EXPECT_EQ(workers.released(), 3u) << c.name;
        if (c.helpers > 0) {
            batch.wait_for_runs(3);
            EXPECT_EQ(batch.on_caller, 0) << c.name << ": released tasks run beside the caller";
        } else {
            EXPECT_EQ(batch.ran(), 3) << c.name << ": the caller runs them at once";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(batch.ran(), 3) << c.name << ": a task ran before its release";
        switch (c.end) {
            case End::Complete: workers.complete(); break;
            case End::Finish: workers.finish(); break;
            case End::StopThenFinish:
                workers.stop();
                workers.finish();
                break;
        }
        EXPECT_EQ(batch.ran(), c.expected_runs) << c.name;
        for (std::size_t i = 0; i < batch.runs.size(); ++i) {
            EXPECT_LE(batch.runs[i].load(), 1) << c.name << " task " << i;
        }
        // The next batch runs whole, dropped tasks forgotten.
        std::vector<int> runs(8);
        auto task = [&](std::size_t i) { ++runs[i]; };
        workers.run(runs.size(), task);
        EXPECT_EQ(runs, std::vector<int>(8, 1)) << c.name;
    }
}

// A release that comes while the helpers sleep wakes them; many small
// releases in a row lose none.
TEST(BandWorkers, EveryReleaseIsTakenWhateverItsTiming) {
    BandWorkers workers(3);
    for (int batch_number = 0; batch_number < 200; ++batch_number) {
        HeldBatch batch;
        workers.open(batch.runs.size(), HeldBatch::task, &batch);
        for (std::size_t i = 1; i <= batch.runs.size(); ++i) {
            workers.release(i);
            if (batch_number % 2 == 0) batch.wait_for_runs(static_cast<int>(i));
        }
        batch.wait_for_runs(static_cast<int>(batch.runs.size()));
        ASSERT_EQ(batch.ran(), 8) << "batch " << batch_number;
        workers.finish();
        ASSERT_EQ(batch.on_caller, 0) << "batch " << batch_number;
    }
}

}  // namespace
}  // namespace kest
