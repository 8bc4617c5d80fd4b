#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/shared.h"

// Types shared by the demuxer and the video and audio sides of a session.

namespace kest {

// A four-character scrcpy codec code read as a big-endian u32.
using CodecId = std::uint32_t;

namespace codec_id {
inline constexpr CodecId kDisabled = 0;     // stream header: stream disabled
inline constexpr CodecId kConfigError = 1;  // video stream header: configuration error on the device
inline constexpr CodecId kH264 = 0x68323634;
inline constexpr CodecId kH265 = 0x68323635;
inline constexpr CodecId kAv1 = 0x00617631;
inline constexpr CodecId kVp8 = 0x00767038;
inline constexpr CodecId kVp9 = 0x00767039;
inline constexpr CodecId kOpus = 0x6f707573;
inline constexpr CodecId kAac = 0x00616163;
inline constexpr CodecId kFlac = 0x666c6163;
inline constexpr CodecId kRaw = 0x00726177;
}  // namespace codec_id

// The name log lines use for a codec id; "Unknown" for anything else.
std::string_view codec_name(CodecId id);

// A codec id as log lines show it: "0x" and eight upper-case hex digits.
std::string format_codec_id(CodecId id);

// Width and height of a session's video, 0 x 0 until known.
struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Dimensions&) const = default;
};

// Shared, mutex-guarded dimensions of a session's video. Both fields are
// always written under one lock.
using VideoDims = Mutexed<Dimensions>;

inline std::shared_ptr<VideoDims> make_video_dims() { return std::make_shared<VideoDims>(); }

// Set once the first frame has reached the texture; never cleared.
using FirstFrameFlag = std::shared_ptr<std::atomic<bool>>;

inline FirstFrameFlag make_first_frame_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A component's running flag: true while it runs; its owner clears it to stop.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

inline RunningFlag make_running_flag(bool initial = true) { return std::make_shared<std::atomic<bool>>(initial); }

}  // namespace kest
