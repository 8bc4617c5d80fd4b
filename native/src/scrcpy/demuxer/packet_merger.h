#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Holds H.264 / H.265 configuration packets back and puts their bytes in
// front of the next media packet, so that the decoder gets both together.
// Used by one thread only.

namespace kest {

class PacketMerger {
public:
    // Most configuration bytes held at once. Configuration packets are small;
    // a stream that sends configuration after configuration without media
    // would otherwise grow the held bytes without end.
    static constexpr std::size_t kDefaultMaxPending = 8 * 1024 * 1024;

    explicit PacketMerger(std::size_t max_pending = kDefaultMaxPending) : max_pending_(max_pending) {}

    // Nothing when the packet is held (a configuration packet); otherwise the
    // bytes to hand over: `bytes` itself, or the merged bytes, valid until the
    // next call on this merger.
    std::optional<std::span<const std::uint8_t>> merge(bool configuration, std::span<const std::uint8_t> bytes);

    // Drops the held configuration.
    void reset();

    std::size_t pending_size() const { return pending_.size(); }

private:
    std::size_t max_pending_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> output_;
};

}  // namespace kest
