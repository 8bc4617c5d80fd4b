#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Encoders of the messages the device server's control channel accepts. All
// multi-byte fields are big-endian; the first byte is the message type. None
// of them can fail: out-of-range floats are clamped and NaN becomes 0.

namespace kest {

using ControlMessage = std::vector<std::uint8_t>;

namespace control_type {
inline constexpr std::uint8_t kInjectKeycode = 0;
inline constexpr std::uint8_t kInjectText = 1;
inline constexpr std::uint8_t kInjectTouch = 2;
inline constexpr std::uint8_t kInjectScroll = 3;
inline constexpr std::uint8_t kBackOrScreenOn = 4;
inline constexpr std::uint8_t kStartApp = 16;
inline constexpr std::uint8_t kResetVideo = 17;
inline constexpr std::uint8_t kResizeDisplay = 18;
inline constexpr std::uint8_t kResizeDisplayFlex = 21;
}  // namespace control_type

// The longest app name the start-app message can carry, in UTF-8 bytes.
inline constexpr std::size_t kMaxAppNameBytes = 255;

struct TouchEvent {
    std::uint8_t action = 0;
    std::int64_t pointer_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t screen_width = 0;
    std::uint16_t screen_height = 0;
    float pressure = 0.0f;
    std::int32_t action_button = 0;
    std::int32_t buttons = 0;
};

struct ScrollEvent {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t screen_width = 0;
    std::uint16_t screen_height = 0;
    float horizontal = 0.0f;
    float vertical = 0.0f;
    std::int32_t buttons = 0;
};

// Pressure in [0, 1] as unsigned 16-bit fixed point (1.0 is 0xFFFF).
std::uint16_t pressure_to_fixed(float pressure);
// A scroll amount, 16 units being full scale, as signed 16-bit fixed point.
std::int16_t scroll_to_fixed(float amount);

ControlMessage encode_inject_keycode(std::uint8_t action, std::int32_t keycode, std::int32_t repeat,
                                     std::int32_t meta_state);
// The whole text with its UTF-8 byte length; nothing is cut.
ControlMessage encode_inject_text(std::string_view text);
ControlMessage encode_inject_touch(const TouchEvent& event);
ControlMessage encode_inject_scroll(const ScrollEvent& event);
ControlMessage encode_back_or_screen_on(std::uint8_t action);
// At most kMaxAppNameBytes bytes of the name, cut by bytes (even inside a character).
ControlMessage encode_start_app(std::string_view app_name);
ControlMessage encode_reset_video();
// The resize message with a reset video right behind it, as one message so the
// device always receives both together.
ControlMessage encode_resize_display(std::uint16_t width, std::uint16_t height, bool is_flex);
// The bytes unchanged, an empty sequence included.
ControlMessage encode_raw(std::span<const std::uint8_t> bytes);

}  // namespace kest
