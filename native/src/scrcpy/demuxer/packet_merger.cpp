#include "scrcpy/demuxer/packet_merger.h"

namespace kest {

std::optional<std::span<const std::uint8_t>> PacketMerger::merge(bool configuration,
                                                                 std::span<const std::uint8_t> bytes) {
    if (configuration) {
        // Past the bound only the newest configuration is kept: it is the one
        // the device will follow with media.
        if (pending_.size() + bytes.size() > max_pending_) pending_.clear();
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return std::nullopt;
    }
    if (pending_.empty()) return bytes;
    output_.clear();
    output_.reserve(pending_.size() + bytes.size());
    output_.insert(output_.end(), pending_.begin(), pending_.end());
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    pending_.clear();
    return std::span<const std::uint8_t>(output_);
}

void PacketMerger::reset() {
    pending_.clear();
    output_.clear();
}

}  // namespace kest
