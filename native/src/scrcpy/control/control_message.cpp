#include "scrcpy/control/control_message.h"

#include <algorithm>
#include <cmath>

namespace kest {

namespace {

// Appends the big-endian bytes of an integer of any width.
template <class Int>
void put_be(ControlMessage& out, Int value) {
    using Unsigned = std::make_unsigned_t<Int>;
    const auto bits = static_cast<Unsigned>(value);
    for (int shift = (static_cast<int>(sizeof(Int)) - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
}

void put_bytes(ControlMessage& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::uint16_t pressure_to_fixed(float pressure) {
    if (std::isnan(pressure)) return 0;
    const float scaled = std::clamp(pressure, 0.0f, 1.0f) * 65535.0f;
    return static_cast<std::uint16_t>(std::clamp(std::round(scaled), 0.0f, 65535.0f));
}

std::int16_t scroll_to_fixed(float amount) {
    if (std::isnan(amount)) return 0;
    const float scaled = std::clamp(amount * 0.0625f, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(std::round(scaled), -32768.0f, 32767.0f));
}

ControlMessage encode_inject_keycode(std::uint8_t action, std::int32_t keycode, std::int32_t repeat,
                                     std::int32_t meta_state) {
    ControlMessage out;
    out.reserve(14);
    out.push_back(control_type::kInjectKeycode);
    out.push_back(action);
    put_be(out, keycode);
    put_be(out, repeat);
    put_be(out, meta_state);
    return out;
}

ControlMessage encode_inject_text(std::string_view text) {
    ControlMessage out;
    out.reserve(5 + text.size());
    out.push_back(control_type::kInjectText);
    put_be(out, static_cast<std::uint32_t>(text.size()));
    put_bytes(out, text);
    return out;
}

ControlMessage encode_inject_touch(const TouchEvent& event) {
    ControlMessage out;
    out.reserve(32);
    out.push_back(control_type::kInjectTouch);
    out.push_back(event.action);
    put_be(out, event.pointer_id);
    put_be(out, event.x);
    put_be(out, event.y);
    put_be(out, event.screen_width);
    put_be(out, event.screen_height);
    put_be(out, pressure_to_fixed(event.pressure));
    put_be(out, event.action_button);
    put_be(out, event.buttons);
    return out;
}

ControlMessage encode_inject_scroll(const ScrollEvent& event) {
    ControlMessage out;
    out.reserve(21);
    out.push_back(control_type::kInjectScroll);
    put_be(out, event.x);
    put_be(out, event.y);
    put_be(out, event.screen_width);
    put_be(out, event.screen_height);
    put_be(out, scroll_to_fixed(event.horizontal));
    put_be(out, scroll_to_fixed(event.vertical));
    put_be(out, event.buttons);
    return out;
}

ControlMessage encode_back_or_screen_on(std::uint8_t action) {
    return ControlMessage{control_type::kBackOrScreenOn, action};
}

ControlMessage encode_start_app(std::string_view app_name) {
    const std::string_view kept = app_name.substr(0, std::min(app_name.size(), kMaxAppNameBytes));
    ControlMessage out;
    out.reserve(2 + kept.size());
    out.push_back(control_type::kStartApp);
    out.push_back(static_cast<std::uint8_t>(kept.size()));
    put_bytes(out, kept);
    return out;
}

ControlMessage encode_reset_video() { return ControlMessage{control_type::kResetVideo}; }

ControlMessage encode_resize_display(std::uint16_t width, std::uint16_t height, bool is_flex) {
    ControlMessage out;
    out.reserve(6);
    out.push_back(is_flex ? control_type::kResizeDisplayFlex : control_type::kResizeDisplay);
    put_be(out, width);
    put_be(out, height);
    out.push_back(control_type::kResetVideo);
    return out;
}

ControlMessage encode_raw(std::span<const std::uint8_t> bytes) { return ControlMessage(bytes.begin(), bytes.end()); }

}  // namespace kest
