#include "scrcpy/control/control_message.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kest::control {

ControlMessage::ControlMessage(ControlMessage&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      inline_(other.inline_),
      heap_(std::move(other.heap_)),
      heap_capacity_(std::exchange(other.heap_capacity_, 0)) {}

ControlMessage& ControlMessage::operator=(const ControlMessage& other) {
    if (this != &other) {
        size_ = 0;
        append(std::span<const std::uint8_t>(other.data(), other.size()));
    }
    return *this;
}

ControlMessage& ControlMessage::operator=(ControlMessage&& other) noexcept {
    if (this != &other) {
        size_ = std::exchange(other.size_, 0);
        inline_ = other.inline_;
        heap_ = std::move(other.heap_);
        heap_capacity_ = std::exchange(other.heap_capacity_, 0);
    }
    return *this;
}

void ControlMessage::reserve(std::size_t wanted) {
    if (wanted <= capacity()) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    if (size_ > 0) std::memcpy(grown.get(), data(), size_);
    heap_ = std::move(grown);
    heap_capacity_ = wanted;
}

void ControlMessage::push_back(std::uint8_t byte) {
    if (size_ == capacity()) reserve(2 * capacity());
    data()[size_++] = byte;
}

void ControlMessage::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity()) reserve(std::max(size_ + bytes.size(), 2 * capacity()));
    std::memcpy(data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

bool operator==(const ControlMessage& a, const ControlMessage& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

namespace {

constexpr std::uint8_t kTypeInjectKeycode = 0;
constexpr std::uint8_t kTypeInjectText = 1;
constexpr std::uint8_t kTypeInjectTouch = 2;
constexpr std::uint8_t kTypeInjectScroll = 3;
constexpr std::uint8_t kTypeBackOrScreenOn = 4;
constexpr std::uint8_t kTypeStartApp = 16;
constexpr std::uint8_t kTypeResetVideo = 17;
constexpr std::uint8_t kTypeResizeDisplay = 18;
constexpr std::uint8_t kTypeResizeDisplayFlex = 21;
constexpr std::size_t kMaxAppNameBytes = 255;

// An empty message with room for exactly `size` bytes, its type byte first:
// a message longer than the inline room is allocated once, at its size.
ControlMessage begin_message(std::size_t size, std::uint8_t type) {
    ControlMessage out;
    out.reserve(size);
    out.push_back(type);
    return out;
}

// Goes from the highest byte down, so 0x01020304 is appended as 01 02 03 04 whatever the host's
// byte order. The width comes from T alone: an argument of the wrong integer type changes the
// message length.
template <class T>
void append_be(ControlMessage& out, T value) {
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

std::uint16_t pressure_to_fixed(float pressure) {
    // NaN has to go first: clamp passes it through, and converting it to an integer is undefined.
    if (std::isnan(pressure)) return 0;
    // For example, 0.5 gives 32767.5, which rounds away from zero to 32768; 1.0 gives 65535.
    const float scaled = std::clamp(pressure, 0.0f, 1.0f) * 65535.0f;
    return static_cast<std::uint16_t>(std::clamp(std::round(scaled), 0.0f, 65535.0f));
}

std::int16_t scroll_to_fixed(float amount) {
    if (std::isnan(amount)) return 0;
    // Multiplying by 0.0625 divides by 16: an amount of 1 gives 2047.9375, rounded to 2048, while
    // 16 and above give 32767.
    const float scaled = std::clamp(amount * 0.0625f, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(std::round(scaled), -32768.0f, 32767.0f));
}

ControlMessage encode_inject_keycode(std::uint8_t action, std::int32_t key_code, std::int32_t repeat,
                                     std::int32_t meta_state) {
    ControlMessage out = begin_message(14, kTypeInjectKeycode);
    out.push_back(action);
    append_be(out, key_code);
    append_be(out, repeat);
    append_be(out, meta_state);
    return out;
}

ControlMessage encode_inject_text(std::string_view text) {
    ControlMessage out = begin_message(5 + text.size(), kTypeInjectText);
    append_be(out, static_cast<std::uint32_t>(text.size()));
    out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return out;
}

ControlMessage encode_inject_touch(std::uint8_t action, std::int64_t pointer_id, std::int32_t x, std::int32_t y,
                                   std::uint16_t screen_width, std::uint16_t screen_height, float pressure,
                                   std::int32_t action_button, std::int32_t buttons) {
    ControlMessage out = begin_message(32, kTypeInjectTouch);
    out.push_back(action);
    append_be(out, pointer_id);
    append_be(out, x);
    append_be(out, y);
    append_be(out, screen_width);
    append_be(out, screen_height);
    append_be(out, pressure_to_fixed(pressure));
    append_be(out, action_button);
    append_be(out, buttons);
    return out;
}

ControlMessage encode_inject_scroll(std::int32_t x, std::int32_t y, std::uint16_t screen_width,
                                    std::uint16_t screen_height, float horizontal, float vertical,
                                    std::int32_t buttons) {
    ControlMessage out = begin_message(21, kTypeInjectScroll);
    append_be(out, x);
    append_be(out, y);
    append_be(out, screen_width);
    append_be(out, screen_height);
    append_be(out, scroll_to_fixed(horizontal));
    append_be(out, scroll_to_fixed(vertical));
    append_be(out, buttons);
    return out;
}

ControlMessage encode_back_or_screen_on(std::uint8_t action) { return ControlMessage{kTypeBackOrScreenOn, action}; }

ControlMessage encode_start_app(std::string_view name) {
    // The length is one byte: longer names are cut at byte 255, even inside a character.
    const std::size_t count = std::min(name.size(), kMaxAppNameBytes);
    ControlMessage out = begin_message(2 + count, kTypeStartApp);
    out.push_back(static_cast<std::uint8_t>(count));
    out.append({reinterpret_cast<const std::uint8_t*>(name.data()), count});
    return out;
}

ControlMessage encode_reset_video() { return ControlMessage{kTypeResetVideo}; }

ControlMessage encode_resize_display(std::uint16_t width, std::uint16_t height, bool is_flex) {
    ControlMessage out = begin_message(6, is_flex ? kTypeResizeDisplayFlex : kTypeResizeDisplay);
    append_be(out, width);
    append_be(out, height);
    out.push_back(kTypeResetVideo);
    return out;
}

}  // namespace kest::control
