#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

// Encodings of the messages sent to the device's control channel. Multi-byte
// fields are big-endian; the first byte is the message type. Integer fields
// are copied without range checks: the device interprets them, not we.

namespace kest::control {

// The bytes of one message. Every fixed-size message (32 bytes at most) is
// held inline, so building, copying and queueing it allocates nothing; a
// longer one (text, an app name) goes to the heap once, at the size reserved.
class ControlMessage {
public:
    static constexpr std::size_t kInlineCapacity = 32;

    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    ControlMessage() = default;
    ControlMessage(std::initializer_list<std::uint8_t> bytes) { append(std::span(bytes.begin(), bytes.size())); }
    explicit ControlMessage(std::span<const std::uint8_t> bytes) { append(bytes); }
    template <std::contiguous_iterator It>
    ControlMessage(It first, It last)
        : ControlMessage(std::span<const std::uint8_t>(std::to_address(first), static_cast<std::size_t>(last - first))) {}

    ControlMessage(const ControlMessage& other) : ControlMessage(std::span<const std::uint8_t>(other.data(), other.size())) {}
    ControlMessage(ControlMessage&& other) noexcept;
    ControlMessage& operator=(const ControlMessage& other);
    ControlMessage& operator=(ControlMessage&& other) noexcept;
    ~ControlMessage() = default;

    // Room for `capacity` bytes in all; never shrinks.
    void reserve(std::size_t capacity);
    void push_back(std::uint8_t byte);
    void append(std::span<const std::uint8_t> bytes);

    const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
    std::uint8_t* data() { return heap_ ? heap_.get() : inline_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::uint8_t back() const { return data()[size_ - 1]; }

    friend bool operator==(const ControlMessage& a, const ControlMessage& b);

private:
    std::size_t capacity() const { return heap_ ? heap_capacity_ : kInlineCapacity; }

    std::size_t size_ = 0;
    std::array<std::uint8_t, kInlineCapacity> inline_{};
    std::unique_ptr<std::uint8_t[]> heap_;
    std::size_t heap_capacity_ = 0;
};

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
