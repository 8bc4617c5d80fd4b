#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

// Reads the arguments of one request in wire order: little-endian, no
// alignment, no tags. Every read must fit before the buffer's capacity; the
// data length counts only in the end check.

namespace kest::bridge {

// The request buffer the host handed over; released with its capacity.
class RequestBuffer {
public:
    RequestBuffer(std::uint8_t* ptr, std::int32_t capacity) : bytes_(ptr, Release{capacity}) {}

    const std::uint8_t* data() const { return bytes_.get(); }
    std::int32_t capacity() const { return bytes_.get_deleter().capacity; }
    void release() { bytes_.reset(); }

private:
    struct Release {
        std::int32_t capacity;
        void operator()(std::uint8_t* ptr) const;
    };
    std::unique_ptr<std::uint8_t, Release> bytes_;
};

class WireReader {
public:
    // Takes ownership of the buffer. Fails for a negative capacity, or a null
    // buffer that claims a capacity.
    static Result<WireReader> create(std::uint8_t* ptr, std::int32_t capacity, std::int32_t length);

    Result<std::uint8_t> read_u8();
    Result<bool> read_bool();
    Result<std::uint16_t> read_u16();
    Result<std::int32_t> read_i32();
    Result<std::int64_t> read_i64();
    Result<float> read_f32();
    // A byte list: i32 count, then that many bytes.
    Result<std::vector<std::uint8_t>> decode_byte_vec();
    // A byte list whose bytes must form valid UTF-8.
    Result<std::string> read_string();

    // The read position must equal the data length; then the buffer is released.
    Status end();

    std::uint64_t position() const { return position_; }

private:
    WireReader(RequestBuffer buffer, std::int32_t length) : buffer_(std::move(buffer)), length_(length) {}

    Result<std::span<const std::uint8_t>> take(std::uint64_t count, const char* what);
    template <class T>
    Result<T> read_le(const char* what);

    RequestBuffer buffer_;
    std::uint64_t position_ = 0;
    std::int32_t length_;
};

// Whether the bytes form valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kest::bridge
