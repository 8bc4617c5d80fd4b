/*
 * Exercises join_until on a NamedThread, once with a thread that ends in time and once with one
 * that blocks past the deadline. Both outcomes leave the object not joinable; after a time-out the
 * thread runs on detached, so what it uses must be owned by its own closure.
 */
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

using namespace std::chrono_literals;

namespace kest {
namespace {

TEST(NamedThread, JoinUntilJoinsAThreadThatEnds) {
    auto spawned = NamedThread::spawn("ends", [] { std::this_thread::sleep_for(20ms); });
    ASSERT_TRUE(spawned);
    EXPECT_TRUE(spawned->join_until(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(spawned->joinable());
    EXPECT_TRUE(spawned->join_until(std::chrono::steady_clock::now())) << "nothing left to join";
}

TEST(NamedThread, JoinUntilDetachesAStuckThreadWhoseSharedStateOutlivesTheOwner) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<int>(7);
    std::weak_ptr<int> watch = state;
    {
        auto spawned = NamedThread::spawn("stuck", [released, finished, state] {
            released.wait();
            *state += 1;  // still valid: the thread holds its own reference
            finished->store(true);
        });
        ASSERT_TRUE(spawned);
        // Leaves ownership to the closure given to the thread, which turns watch into a probe for
        // whether that closure still exists.
        state.reset();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(spawned->join_until(start + 50ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(spawned->joinable()) << "detached";
    }  // the owner goes; its destructor waits for nothing
    EXPECT_FALSE(watch.expired());
    release.set_value();
    // A detached thread cannot be joined, so the test polls. The closure dies after its body has
    // run, so an expired watch implies that finished was already set.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished->load());
    EXPECT_TRUE(watch.expired()) << "the detached thread released what it held when it ended";
}

}  // namespace
}  // namespace kest
