/*
 * Refills one AVPacket through fill_decoder_packet and checks what each call leaves behind: the
 * payload, zeroed padding after it, blank metadata, and either the old buffer or a new one. The
 * buffer is kept when it is large enough and the packet holds the sole reference to it.
 */
#include "scrcpy/demuxer/decoder_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "scrcpy/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/defs.h>
}

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool padding_is_zero(const AVPacket& packet) {
    // Reads past packet.size on purpose, so the buffer must hold at least size plus
    // AV_INPUT_BUFFER_PADDING_SIZE bytes.
    const auto* pad = packet.data + packet.size;
    return std::all_of(pad, pad + AV_INPUT_BUFFER_PADDING_SIZE, [](std::uint8_t b) { return b == 0; });
}

TEST(DecoderPacket, HoldsACopyWithZeroPaddingAndBlankFields) {
    AvPacketPtr packet(av_packet_alloc());
    // Non-zero filler longer than the second payload: after the refill with 3 bytes, old 0xEE
    // bytes would show from offset 3 on if the padding were not cleared.
    const Bytes first(100, 0xEE);
    ASSERT_EQ(fill_decoder_packet(*packet, first), 0);
    packet->pts = 42;
    packet->flags = AV_PKT_FLAG_KEY;
    ASSERT_NE(av_packet_new_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, 4), nullptr);

    const Bytes second = {1, 2, 3};
    ASSERT_EQ(fill_decoder_packet(*packet, second), 0);
    EXPECT_EQ(Bytes(packet->data, packet->data + packet->size), second);
    EXPECT_TRUE(padding_is_zero(*packet)) << "the first payload's bytes must not show behind the second";
    EXPECT_EQ(packet->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(packet->flags, 0);
    EXPECT_EQ(packet->side_data_elems, 0);
}

TEST(DecoderPacket, KeepsItsBufferWhileNothingElseHoldsItAndItIsLargeEnough) {
    AvPacketPtr packet(av_packet_alloc());
    ASSERT_EQ(fill_decoder_packet(*packet, Bytes(1000, 1)), 0);
    // Identifies the underlying storage; the AVBufferRef that points to it could be replaced while
    // the storage stays the same.
    const AVBuffer* buffer = packet->buf->buffer;
    ASSERT_EQ(fill_decoder_packet(*packet, Bytes(10, 2)), 0);
    EXPECT_EQ(packet->buf->buffer, buffer);
    ASSERT_EQ(fill_decoder_packet(*packet, Bytes(5000, 3)), 0);
    EXPECT_GE(packet->buf->size, 5000u + AV_INPUT_BUFFER_PADDING_SIZE);
    EXPECT_EQ(packet->data[4999], 3);
    EXPECT_TRUE(padding_is_zero(*packet));
}

TEST(DecoderPacket, LeavesABufferThatADecoderStillHoldsAlone) {
    AvPacketPtr packet(av_packet_alloc());
    ASSERT_EQ(fill_decoder_packet(*packet, Bytes(64, 0xAA)), 0);
    AvPacketPtr held(av_packet_alloc());
    // The second reference makes the storage shared, as when a decoder keeps a packet; writing
    // 0xBB in place would change held too.
    ASSERT_EQ(av_packet_ref(held.get(), packet.get()), 0);

    ASSERT_EQ(fill_decoder_packet(*packet, Bytes(64, 0xBB)), 0);
    EXPECT_NE(packet->buf->buffer, held->buf->buffer);
    EXPECT_EQ(Bytes(held->data, held->data + held->size), Bytes(64, 0xAA));
    EXPECT_EQ(Bytes(packet->data, packet->data + packet->size), Bytes(64, 0xBB));
}

TEST(DecoderPacket, EmptyPayloadGivesAnEmptyPaddedPacket) {
    AvPacketPtr packet(av_packet_alloc());
    ASSERT_EQ(fill_decoder_packet(*packet, Bytes{}), 0);
    EXPECT_EQ(packet->size, 0);
    ASSERT_NE(packet->data, nullptr);
    EXPECT_TRUE(padding_is_zero(*packet));
}

}  // namespace
}  // namespace kest
