#pragma once

// Media types shared by the pipeline's components.

#include "core/shared.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kest {

// A four-character scrcpy codec code read as a big-endian u32. Any value may
// arrive from the device, so this is a plain number with named constants.
using CodecId = std::uint32_t;

namespace codec_id {
inline constexpr CodecId kH264 = 0x68323634;  // "h264"
inline constexpr CodecId kH265 = 0x68323635;  // "h265"
inline constexpr CodecId kAv1 = 0x00617631;   // "av1"
inline constexpr CodecId kVp8 = 0x00767038;   // "vp8"
inline constexpr CodecId kVp9 = 0x00767039;   // "vp9"
inline constexpr CodecId kOpus = 0x6f707573;  // "opus"
inline constexpr CodecId kAac = 0x00616163;   // "aac"
inline constexpr CodecId kFlac = 0x666c6163;  // "flac"
inline constexpr CodecId kRaw = 0x00726177;   // "raw"
}  // namespace codec_id

struct VideoDims {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using SharedVideoDims = SharedMutexed<VideoDims>;

using FirstFrameFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace kest
