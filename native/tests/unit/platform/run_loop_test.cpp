/*
 * Checks that a run loop executes posted work on its owner thread, in posting order, and frees
 * what is still queued when it is destroyed. Two tests post from the test thread to a helper
 * thread that blocks in run(); the others make the test thread the owner and drain the queue with
 * run_pending(). A loop belongs to the thread that created it, so the helper creates and runs it
 * in one thread function. The helper's fields are published under a mutex before its constructor
 * returns.
 */
#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "platform/thread.h"

namespace kest::platform {
namespace {

// A thread that owns a run loop and services it until told to quit.
class LoopThread {
public:
    // Returns once the thread has stored loop_ and owner_, so tests can read both without locking.
    // ready_ is set even if creating the loop failed; otherwise this wait would not end.
    LoopThread() {
        auto thread = NamedThread::spawn("test-loop", [this] {
            auto loop = RunLoop::create_for_current_thread();
            {
                std::lock_guard lock(mutex_);
                loop_ = loop ? *loop : nullptr;
                owner_ = current_thread_id();
                ready_ = true;
            }
            ready_cv_.notify_all();
            if (loop_) loop_->run();
            loop_.reset();  // destroyed by its owner
        });
        thread_ = std::move(*thread);
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return ready_; });
    }
    ~LoopThread() {
        // quit() makes run() return, which lets join() finish. With a null loop the thread did not
        // enter run() and ends by itself.
        if (auto loop = loop_) loop->quit();
        thread_.join();
    }

    // Requires that the loop was created; a null loop_ is not checked here.
    RunLoop& loop() { return *loop_; }
    std::uint64_t owner() const { return owner_; }

private:
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::shared_ptr<RunLoop> loop_;
    std::uint64_t owner_ = 0;
    NamedThread thread_;
};

TEST(RunLoop, RunsPostedWorkOnItsOwnerInOrder) {
    LoopThread owner;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    std::vector<std::uint64_t> threads;
    for (int i = 0; i < 5; ++i) {
        // i is captured by value because it changes while earlier work may still be waiting.
        ASSERT_TRUE(owner.loop().post([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.push_back(current_thread_id());
            done.notify_all();
        }));
    }
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so work that finished before this point is not
    // missed.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto id : threads) EXPECT_EQ(id, owner.owner());
}

TEST(RunLoop, KnowsItsOwnerThread) {
    LoopThread owner;
    EXPECT_FALSE(owner.loop().is_owner_thread());
    // -1 means the work has not run yet; 0 and 1 are its answer. The polling below gives it at
    // least 10000 x 2 ms, or 20 seconds.
    std::atomic<int> seen{-1};
    ASSERT_TRUE(owner.loop().post([&] { seen = owner.loop().is_owner_thread() ? 1 : 0; }));
    for (int i = 0; i < 10000 && seen.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(seen.load(), 1);
}

TEST(RunLoop, RunPendingRunsWhatWasQueuedOnTheCallingOwner) {
    auto loop = RunLoop::create_for_current_thread();
    ASSERT_TRUE(loop.has_value());
    int ran = 0;
    ASSERT_TRUE((*loop)->post([&] { ++ran; }));
    ASSERT_TRUE((*loop)->post([&] { ++ran; }));
    // The return value counts the entries that ran; an empty queue gives 0 instead of blocking.
    EXPECT_EQ((*loop)->run_pending(), 2u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ((*loop)->run_pending(), 0u);
}

TEST(RunLoop, NoticeWaitsOnceHowEverOftenItIsPostedAndCanBePostedAgainOnceRun) {
    auto loop = RunLoop::create_for_current_thread();
    ASSERT_TRUE(loop.has_value());
    int ran = 0;
    auto notice = std::make_shared<RunLoop::Notice>([&] { ++ran; });
    ASSERT_TRUE((*loop)->post([&] { ran += 10; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*loop)->post(notice));
    // Three posts of the same notice make one entry beside the plain closure: two entries, and ran
    // is 10 + 1 = 11. Having run, the notice can be queued again, which gives 12.
    EXPECT_EQ((*loop)->run_pending(), 2u);
    EXPECT_EQ(ran, 11);
    ASSERT_TRUE((*loop)->post(notice));
    EXPECT_EQ((*loop)->run_pending(), 1u);
    EXPECT_EQ(ran, 12);
}

TEST(RunLoop, QueuedNoticeIsReleasedWithTheLoop) {
    auto loop = RunLoop::create_for_current_thread();
    ASSERT_TRUE(loop.has_value());
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    // Moving token into the closure leaves the notice as the sole owner of the int, so watched
    // expires exactly when the notice is freed.
    auto notice = std::make_shared<RunLoop::Notice>([token = std::move(token)] {});
    ASSERT_TRUE((*loop)->post(notice));
    notice.reset();
    // Reaches through the result and resets the shared_ptr inside it, dropping the loop while the
    // notice is still queued.
    loop->reset();
    EXPECT_TRUE(watched.expired());
}

TEST(RunLoop, WorkLeftQueuedIsFreedWithTheLoop) {
    auto loop = RunLoop::create_for_current_thread();
    ASSERT_TRUE(loop.has_value());
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    // The same check for a plain closure: the queue alone keeps the token alive once it has been
    // posted.
    ASSERT_TRUE((*loop)->post([token = std::move(token)] {}));
    loop->reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace kest::platform
