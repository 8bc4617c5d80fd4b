#pragma once

#include <cstdint>

#include "scrcpy/demuxer/packet_pool.h"

namespace kest {

// One demuxed packet on its way from a demux thread to a decode loop.
// Destroying it returns the payload buffer to its pool.
struct MediaPacket {
    // Exactly the payload bytes (for H.264 / H.265 after held configuration:
    // the configuration bytes, then the payload).
    PooledBuffer payload;
    // Device clock, microseconds, the layout's flag bits cleared.
    std::uint64_t pts = 0;
    // Microseconds on the monotonic clock since the demux thread started,
    // taken right after the packet header was read.
    std::uint64_t receive_time_us = 0;
    bool is_config = false;
    bool is_key_frame = false;  // always false for audio
};

}  // namespace kest
