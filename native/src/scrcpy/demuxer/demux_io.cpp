/*
 * Supplies the demux loops with whole packet headers, resuming after time-outs, and with their
 * receive times.
 */
#include "scrcpy/demuxer/demux_io.h"

namespace kest::demux_detail {

HeaderReader::Outcome HeaderReader::next(platform::TcpStream& socket) {
    if (pending_) {
        const PacketHeaderBytes header = *pending_;
        pending_.reset();
        return header;
    }
    // If 5 of the 12 bytes arrive before the time-out, `filled_` stays 5 and the next call asks
    // for the remaining 7.
    auto read = socket.read_exact_resumable(partial_, filled_);
    if (!read) {
        if (read.error().is_retryable()) return Retry{};
        return Broken{read.error().message};
    }
    // partial_ is returned as a copy, so the next header may overwrite it.
    filled_ = 0;
    return partial_;
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return static_cast<std::uint64_t>(seconds.count()) * 1'000'000ULL + static_cast<std::uint64_t>(nanos.count()) / 1000ULL;
}

}  // namespace kest::demux_detail
