#pragma once

#include <cstdint>
#include <span>

extern "C" {
#include <libavcodec/packet.h>
}

namespace kest {

// Puts a copy of `payload`, with zeroed padding behind it, into the decoder's
// one reused packet. The packet's own buffer is kept when nothing else holds
// it and it is large enough (the decoder let go of it after decoding), so a
// running stream allocates no packet memory; otherwise a larger one replaces
// it. Every other field is reset. 0, or FFmpeg's error code.
int fill_decoder_packet(AVPacket& packet, std::span<const std::uint8_t> payload);

}  // namespace kest
