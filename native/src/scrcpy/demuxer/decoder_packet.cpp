#include "scrcpy/demuxer/decoder_packet.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/error.h>
}

namespace kest {

int fill_decoder_packet(AVPacket& packet, std::span<const std::uint8_t> payload) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return AVERROR(EINVAL);
    const int size = static_cast<int>(payload.size());
    const std::size_t needed = payload.size() + AV_INPUT_BUFFER_PADDING_SIZE;

    // Back to a blank packet, holding on to the buffer.
    AVBufferRef* buffer = packet.buf;
    packet.buf = nullptr;
    av_packet_unref(&packet);
    if (buffer && (!av_buffer_is_writable(buffer) || buffer->size < needed)) {
        // Doubling keeps the number of regrowths small.
        const std::size_t grown = std::min<std::size_t>(std::max(needed, buffer->size * 2), INT_MAX);
        av_buffer_unref(&buffer);
        buffer = av_buffer_alloc(grown);
    } else if (!buffer) {
        buffer = av_buffer_alloc(needed);
    }
    if (!buffer) return AVERROR(ENOMEM);

    packet.buf = buffer;
    packet.data = buffer->data;
    packet.size = size;
    if (size > 0) std::memcpy(packet.data, payload.data(), payload.size());
    std::memset(packet.data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

}  // namespace kest
