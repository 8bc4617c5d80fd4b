/*
 * Exercises the bounded and unbounded channels: order, capacity, waiting with and without a time
 * limit, and what each end learns when the other is dropped. A send returns nothing on success, or
 * the error paired with the refused value, so a false result means the value was accepted. A
 * receive returns either a value or an error. Tests drop an end by moving it into a short-lived
 * scope, and use a second thread where one side has to block.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace kest {
namespace {

template <class T>
bool holds_error(const std::variant<T, RecvError>& r, RecvError e) {
    // The alternative is checked first because std::get throws when the variant holds a value
    // instead.
    return std::holds_alternative<RecvError>(r) && std::get<RecvError>(r) == e;
}

TEST(Channel, BoundedTrySendReportsFullThenAcceptsAfterReceive) {
    auto [tx, rx] = bounded<int>(2);
    EXPECT_FALSE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->first, SendError::Full);
    // The refused value comes back to the caller, who can send it again, as happens below once a
    // receive has made room.
    EXPECT_EQ(full->second, 3);
    EXPECT_EQ(std::get<int>(rx.try_recv()), 1);
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(std::get<int>(rx.try_recv()), 2);
    EXPECT_EQ(std::get<int>(rx.try_recv()), 3);
}

TEST(Channel, UnboundedKeepsOrderWhenItGrowsWhileWrappedAround) {
    // Popping moves the ring's start, so the later growth has to unwrap it.
    auto [tx, rx] = unbounded<std::unique_ptr<int>>();
    int next_sent = 0;
    int next_received = 0;
    // Each burst takes out half of what it put in, plus one, so items remain while the start moves
    // on. The backlog goes 2, 11, 12, 36 as 79 items are sent and 43 received. Move-only items
    // also show that growth moves them and does not copy.
    for (const int burst : {6, 20, 3, 50}) {
        for (int i = 0; i < burst; ++i) EXPECT_FALSE(tx.try_send(std::make_unique<int>(next_sent++)));
        for (int i = 0; i < burst / 2 + 1; ++i) {
            auto value = rx.try_recv();
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<int>>(value));
            EXPECT_EQ(*std::get<std::unique_ptr<int>>(value), next_received++);
        }
    }
    while (next_received < next_sent) {
        auto value = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<int>>(value));
        EXPECT_EQ(*std::get<std::unique_ptr<int>>(value), next_received++);
    }
    // An empty channel whose sender still lives reports Timeout, even from a receive that does not
    // wait.
    EXPECT_TRUE(holds_error(rx.try_recv(), RecvError::Timeout));
}

TEST(Channel, SendTimeoutWaitsForRoomAndHandsTheValueBackWhenNoneCame) {
    auto [tx, rx] = bounded<int>(1);
    EXPECT_FALSE(tx.send_timeout(1, 10ms));
    const auto start = std::chrono::steady_clock::now();
    auto full = tx.send_timeout(2, 50ms);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->first, SendError::Full);
    EXPECT_EQ(full->second, 2);
    // The lower bound is 5 ms short of the time-out to allow for clock and timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    std::thread reader([&rx] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(std::get<int>(rx.recv_timeout(5s)), 1);
    });
    EXPECT_FALSE(tx.send_timeout(2, 5s)) << "room made while waiting lets the value in";
    reader.join();
    EXPECT_EQ(std::get<int>(rx.try_recv()), 2);

    { auto gone = std::move(rx); }
    // The channel is empty by now, so lack of room cannot be the reason for the refusal; it must
    // come from the missing receiver, and not as a time-out.
    auto refused = tx.send_timeout(3, 5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->first, SendError::Disconnected);
    EXPECT_EQ(refused->second, 3);
}

TEST(Channel, RecvTimeoutTimesOutWhileSendersLive) {
    auto [tx, rx] = bounded<int>(8);
    const auto start = std::chrono::steady_clock::now();
    // The sender must stay in scope during this wait, or the answer would be Disconnected.
    EXPECT_TRUE(holds_error(rx.recv_timeout(50ms), RecvError::Timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

TEST(Channel, DroppingAllSendersDisconnectsAfterDrain) {
    auto [tx, rx] = unbounded<int>();
    {
        auto copy = tx;
        EXPECT_FALSE(copy.try_send(7));
        // The original sender is emptied by the move, so both live senders end with this scope and
        // none is left to keep the channel connected.
        auto moved = std::move(tx);
    }
    // A value queued before the last sender went is still delivered; Disconnected comes only after
    // the queue is drained.
    EXPECT_EQ(std::get<int>(rx.recv_timeout(10ms)), 7);
    EXPECT_TRUE(holds_error(rx.recv_timeout(10ms), RecvError::Disconnected));
    EXPECT_TRUE(holds_error(rx.try_recv(), RecvError::Disconnected));
}

TEST(Channel, DroppingSenderWakesBlockedReceiver) {
    auto [tx, rx] = bounded<int>(8);
    // Held by pointer so that the other thread can destroy the sender at a chosen moment while
    // this one is blocked.
    auto sender = std::make_unique<Sender<int>>(std::move(tx));
    std::thread dropper([&] {
        std::this_thread::sleep_for(20ms);
        sender.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(holds_error(rx.recv_timeout(5s), RecvError::Disconnected));
    // Finishing well before the 5 s limit shows that the drop woke the receiver, not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    dropper.join();
}

TEST(Channel, DroppingReceiverFailsSendsAndReleasesQueued) {
    auto [tx, rx_value] = bounded<std::shared_ptr<int>>(4);
    auto value = std::make_shared<int>(1);
    EXPECT_FALSE(tx.try_send(value));
    // One reference is held here and one by the queued copy; the count falls back to 1 when
    // dropping the receiver destroys what was queued.
    EXPECT_EQ(value.use_count(), 2);
    { auto rx = std::move(rx_value); }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_disconnected());
    auto failed = tx.try_send(value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first, SendError::Disconnected);
    // The blocking send must fail at once as well, since no receiver could ever make room.
    EXPECT_TRUE(tx.send(value).has_value());
}

TEST(Channel, BlockingSendWaitsForRoomAndFailsOnReceiverDrop) {
    auto [tx, rx] = bounded<int>(1);
    EXPECT_FALSE(tx.send(1));
    std::atomic<bool> sent{false};
    // The producer gets its own copy of the sender, and the first value already fills the single
    // slot, so its first send has to wait.
    std::thread producer([&, tx = tx]() mutable {
        EXPECT_FALSE(tx.send(2));
        sent = true;
        // The channel is full again: this send blocks until the receiver goes.
        EXPECT_TRUE(tx.send(3).has_value());
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(std::get<int>(rx.recv_timeout(1s)), 1);
    while (!sent) std::this_thread::sleep_for(1ms);
    // Gives the producer time to block in its last send. If it is late, the test still holds,
    // because a send after the drop fails too.
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(rx); }
    producer.join();
}

TEST(Channel, OrderIsPreservedAcrossThreads) {
    auto [tx, rx] = bounded<int>(8);
    // The sender moves into the thread and is destroyed with it, which is what produces the final
    // Disconnected. With room for 8 of the 1000 values, the producer has to wait whenever it gets
    // that far ahead.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tx.send(i));
    });
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(std::get<int>(rx.recv_timeout(5s)), i);
    producer.join();
    EXPECT_TRUE(holds_error(rx.recv_timeout(1s), RecvError::Disconnected));
}

}  // namespace
}  // namespace kest
