#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "platform/socket.h"
#include "scrcpy/demuxer/media_packet.h"
#include "scrcpy/demuxer/packet_header.h"
#include "scrcpy/media_types.h"

// Steps both demux loops share.

namespace kest::demux_detail {

// The loops' read time-out: a stop is noticed within this time.
inline constexpr std::chrono::milliseconds kLoopReadTimeout{300};

// Reads the next 12-byte packet header. A header cut short by the read
// time-out is kept and completed by the next call, so the stream stays
// aligned on header boundaries.
class HeaderReader {
public:
    explicit HeaderReader(std::optional<PacketHeaderBytes> pending) : pending_(pending) {}

    struct Retry {};
    struct Broken {
        std::string text;
    };
    using Outcome = std::variant<PacketHeaderBytes, Retry, Broken>;

    Outcome next(platform::TcpStream& socket);

private:
    std::optional<PacketHeaderBytes> pending_;  // used once, before any read
    PacketHeaderBytes partial_{};
    std::size_t filled_ = 0;
};

// How long one wait for room in the packet channel lasts before the running
// flag is looked at again.
inline constexpr std::chrono::milliseconds kHandOverSlice{50};

// Hands the packet to the decode side, waiting while the channel is full for
// as long as the owner runs: a decode side that stops reading never keeps
// the demux thread past its owner's stop. False when the stream ends here:
// the decode side is gone or the owner has stopped (the packet is dropped).
bool hand_over(Sender<MediaPacket>& sender, MediaPacket packet, const RunningFlag& running);

// Microseconds since `start` on the monotonic clock: whole seconds times a
// million plus the nanoseconds divided by a thousand.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start);

}  // namespace kest::demux_detail
