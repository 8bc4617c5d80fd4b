/*
 * Checks a pool of reusable byte buffers by watching its idle list. A take removes a fitting idle
 * buffer, grows one or allocates one, and destroying the handle gives the buffer back. The inner
 * scopes and clear() calls exist to trigger those returns at a known moment. List order matters,
 * since it decides which buffer the next take finds.
 */
#include "scrcpy/demuxer/packet_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kest {
namespace {

constexpr std::size_t k64K = PacketBufferPool::kBufferCapacity;

TEST(PacketBufferPool, TakeUsesFirstFittingBufferAndMovesLastIntoItsPlace) {
    auto pool = packet_pool_new(3);
    {
        // Make the idle list [64K, 64K, 200K] so the order is visible.
        auto big = packet_pool_take(pool, 200000);
        EXPECT_GE(big.capacity(), 200000u);
    }
    // Neither take size nor list order is random: 200000 bytes fit no 64K buffer, so the last one
    // grew and came back at the end.
    std::vector<std::size_t> before = pool->idle_capacities();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_GE(before.back(), 200000u);

    auto small = packet_pool_take(pool, 1000);
    EXPECT_EQ(small.capacity(), k64K);
    EXPECT_TRUE(small.empty());
    // The front buffer left; the last (200K) one took its place.
    const std::vector<std::size_t> after = pool->idle_capacities();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[2]);
    EXPECT_EQ(after[1], k64K);
}

TEST(PacketBufferPool, SixteenBuffersLeaveFifteenIdleAfterOneTake) {
    auto pool = packet_pool_new(16);
    auto taken = packet_pool_take(pool, 1000);
    EXPECT_EQ(pool->idle_count(), 15u);
}

TEST(PacketBufferPool, OversizedTakeGrowsLastBufferWhichKeepsItsCapacityOnReturn) {
    auto pool = packet_pool_new(2);
    const std::uint8_t* grown_data = nullptr;
    {
        auto big = packet_pool_take(pool, 100000);
        EXPECT_GE(big.capacity(), 100000u);
        big.append(std::vector<std::uint8_t>(100000, 7));
        grown_data = big.data();
    }
    // The list is now [64K, grown]; the search passes over the first entry and takes the second,
    // which leaves one 64K buffer.
    auto again = packet_pool_take(pool, 100000);
    EXPECT_EQ(again.data(), grown_data);  // found it, did not grow another one
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(pool->idle_capacities(), std::vector<std::size_t>{k64K});
}

TEST(PacketBufferPool, EmptyListMakesBufferOfExactlyTheRequestedLength) {
    auto pool = packet_pool_new(0);
    auto fresh = packet_pool_take(pool, 1234);
    EXPECT_EQ(fresh.capacity(), 1234u);
}

TEST(PacketBufferPool, IdleListIsBoundedAtTwentyFour) {
    auto pool = packet_pool_new(0);
    std::vector<PooledBuffer> out;
    // All thirty handles are held at once, so none can reuse another's buffer; on clear, 24 are
    // kept and six dropped.
    for (int i = 0; i < 30; ++i) out.push_back(packet_pool_take(pool, 16));
    out.clear();
    EXPECT_EQ(pool->idle_count(), PacketBufferPool::kMaxIdle);
    packet_pool_take(pool, 16);  // taken and returned at once: still the bound
    EXPECT_EQ(pool->idle_count(), PacketBufferPool::kMaxIdle);
}

TEST(PacketBufferPool, BufferWithoutCapacityIsNotReturned) {
    auto pool = packet_pool_new(0);
    { auto nothing = packet_pool_take(pool, 0); }
    EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(PacketBufferPool, ReturnedBufferIsEmptiedButKeepsCapacity) {
    auto pool = packet_pool_new(1);
    {
        auto buffer = packet_pool_take(pool, 10);
        buffer.append(std::vector<std::uint8_t>{1, 2, 3});
    }
    auto reused = packet_pool_take(pool, 10);
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(reused.capacity(), k64K);
}

// The handles in flight keep the pool alive after its creator lets go. Once the other thread has
// destroyed the last of them, the pool goes too.
TEST(PacketBufferPool, BuffersOutliveTheCreatorsHandleAndReturnFromOtherThreads) {
    auto pool = packet_pool_new(1);
    std::weak_ptr<PacketBufferPool> watch = pool;
    std::vector<PooledBuffer> in_flight;
    for (int i = 0; i < 4; ++i) in_flight.push_back(packet_pool_take(pool, 100));
    pool.reset();
    ASSERT_FALSE(watch.expired());
    std::thread consumer([buffers = std::move(in_flight)]() mutable { buffers.clear(); });
    consumer.join();
    EXPECT_TRUE(watch.expired());
}

TEST(PooledBuffer, MoveAssignmentReturnsTheOverwrittenBuffer) {
    auto pool = packet_pool_new(2);
    auto a = packet_pool_take(pool, 10);
    auto b = packet_pool_take(pool, 10);
    EXPECT_EQ(pool->idle_count(), 0u);
    a = std::move(b);
    // Only the old buffer of a came back; the one from b is still in use, now through a.
    EXPECT_EQ(pool->idle_count(), 1u);
}

}  // namespace
}  // namespace kest
