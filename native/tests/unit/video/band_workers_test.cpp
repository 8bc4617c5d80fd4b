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

}  // namespace
}  // namespace kest
