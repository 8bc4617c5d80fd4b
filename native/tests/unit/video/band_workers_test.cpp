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
