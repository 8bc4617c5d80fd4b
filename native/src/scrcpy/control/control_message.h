#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Encodings of the messages sent to the device's control channel. Multi-byte
// fields are big-endian; the first byte is the message type. Integer fields
// are copied without range checks: the device interprets them, not we.

namespace kest::control {

using ControlMessage = std::vector<std::uint8_t>;

ControlMessage encode_inject_keycode(std::uint8_t action, std::int32_t key_code, std::int32_t repeat,
                                     std::int32_t meta_state);
ControlMessage encode_inject_text(std::string_view text);
ControlMessage encode_inject_touch(std::uint8_t action, std::int64_t pointer_id, std::int32_t x, std::int32_t y,
                                   std::uint16_t screen_width, std::uint16_t screen_height, float pressure,
                                   std::int32_t action_button, std::int32_t buttons);
ControlMessage encode_inject_scroll(std::int32_t x, std::int32_t y, std::uint16_t screen_width,
                                    std::uint16_t screen_height, float horizontal, float vertical,
                                    std::int32_t buttons);
ControlMessage encode_back_or_screen_on(std::uint8_t action);
ControlMessage encode_start_app(std::string_view name);
ControlMessage encode_reset_video();
// The resize message with a reset video right behind it, as one message.
ControlMessage encode_resize_display(std::uint16_t width, std::uint16_t height, bool is_flex);

// Touch pressure in [0, 1] as u16 fixed point; NaN gives 0.
std::uint16_t pressure_to_fixed(float pressure);
// Scroll amount (16 is a full step) as i16 fixed point in [-32767, 32767]; NaN gives 0.
std::int16_t scroll_to_fixed(float amount);

}  // namespace kest::control
