/*
 * Checks that configuration packets are held back and put in front of the next media packet.
 * Merging a configuration returns nothing; merging a media packet returns the held bytes followed
 * by its own, and empties the store. With nothing held, the result is a view of the caller's own
 * buffer, so that buffer must outlive it.
 */
#include "scrcpy/demuxer/packet_merger.h"

#include <gtest/gtest.h>

#include <vector>

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a missing result into an empty vector, so the two look alike to the caller.
Bytes to_bytes(std::optional<std::span<const std::uint8_t>> merged) {
    return merged ? Bytes(merged->begin(), merged->end()) : Bytes{};
}

TEST(PacketMerger, ConfigurationsAccumulateInFrontOfTheNextMediaPacket) {
    PacketMerger merger;
    const Bytes a{0xA1, 0xA2}, b{0xB1}, m{0x01, 0x02, 0x03}, n{0x0E};
    EXPECT_FALSE(merger.merge(true, a));
    EXPECT_FALSE(merger.merge(true, b));
    EXPECT_EQ(to_bytes(merger.merge(false, m)), (Bytes{0xA1, 0xA2, 0xB1, 0x01, 0x02, 0x03}));
    EXPECT_EQ(merger.pending_size(), 0u);
    // Nothing held any more: passed through without a copy.
    const auto passed = merger.merge(false, n);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->data(), n.data());
    EXPECT_EQ(passed->size(), n.size());
}

TEST(PacketMerger, ResetDropsHeldConfiguration) {
    PacketMerger merger;
    const Bytes a{0xA1}, m{0x01};
    EXPECT_FALSE(merger.merge(true, a));
    merger.reset();
    const auto out = merger.merge(false, m);
    ASSERT_TRUE(out);
    // The same address proves that nothing was prepended.
    EXPECT_EQ(out->data(), m.data());
}

TEST(PacketMerger, HeldConfigurationIsBoundedKeepingTheNewest) {
    PacketMerger merger(8);
    const Bytes a(5, 0xAA), b(5, 0xBB), m{0x01};
    EXPECT_FALSE(merger.merge(true, a));
    EXPECT_FALSE(merger.merge(true, b));  // 10 bytes would exceed 8: only b stays
    EXPECT_EQ(merger.pending_size(), 5u);
    Bytes expected = b;
    expected.push_back(0x01);
    EXPECT_EQ(to_bytes(merger.merge(false, m)), expected);
}

}  // namespace
}  // namespace kest
