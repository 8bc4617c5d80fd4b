/*
 * Turns a raw request buffer into typed values, one after another. The typed reads go through
 * read_le or decode_byte_vec down to take, the one place that checks bounds and advances
 * position_. Errors from take travel up unchanged as Result values. Callers create a reader, read
 * the arguments in order and call end last, since a successful end frees the buffer.
 */
#include "bridge/wire_reader.h"

#include <bit>
#include <cstring>

#include "bridge/runtime.h"

namespace kest::bridge {

void RequestBuffer::Release::operator()(std::uint8_t* ptr) const { free_buffer(ptr, capacity); }

Result<WireReader> WireReader::create(std::uint8_t* ptr, std::int32_t capacity, std::int32_t length) {
    if (capacity < 0) return failf("negative buffer capacity {}", capacity);
    if (ptr == nullptr && capacity > 0) return failf("null request buffer with capacity {}", capacity);
    return WireReader(RequestBuffer(ptr, capacity), length);
}

Result<std::span<const std::uint8_t>> WireReader::take(std::uint64_t count, const char* what) {
    const auto capacity = static_cast<std::uint64_t>(buffer_.capacity());
    // Releasing nulls the pointer but the deleter keeps its capacity. create refuses that pair, so
    // here it means the buffer has gone.
    if (buffer_.data() == nullptr && capacity > 0) return fail("the request was already released");
    // position_ never passes capacity, so the subtraction cannot wrap, whereas position_ + count
    // could for a huge count. A failed take leaves position_ unmoved.
    if (count > capacity - position_) {
        return failf("short request: {} needs {} bytes at offset {}, the buffer holds {}", what, count, position_,
                     capacity);
    }
    // The span points into the buffer and is valid only until the release, so callers copy what
    // they keep.
    std::span<const std::uint8_t> bytes(buffer_.data() + position_, static_cast<std::size_t>(count));
    position_ += count;
    return bytes;
}

template <class T>
Result<T> WireReader::read_le(const char* what) {
    auto bytes = take(sizeof(T), what);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Assembling in the unsigned type keeps the shifts clear of the sign bit; the final cast
    // restores the sign. Bytes 34 12 read as a u16 give 0x34 | 0x1200 = 0x1234.
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>((*bytes)[i]) << (8 * i));
    }
    return static_cast<T>(value);
}

Result<std::uint8_t> WireReader::read_u8() { return read_le<std::uint8_t>("u8"); }

Result<bool> WireReader::read_bool() {
    auto byte = read_le<std::uint8_t>("bool");
    if (!byte) return std::unexpected(std::move(byte.error()));
    return *byte != 0;
}

Result<std::uint16_t> WireReader::read_u16() { return read_le<std::uint16_t>("u16"); }
Result<std::int32_t> WireReader::read_i32() { return read_le<std::int32_t>("i32"); }
Result<std::int64_t> WireReader::read_i64() { return read_le<std::int64_t>("i64"); }

Result<float> WireReader::read_f32() {
    auto bits = read_le<std::uint32_t>("f32");
    if (!bits) return std::unexpected(std::move(bits.error()));
    return std::bit_cast<float>(*bits);
}

Result<std::vector<std::uint8_t>> WireReader::decode_byte_vec() {
    auto count = read_le<std::int32_t>("list count");
    if (!count) return std::unexpected(std::move(count.error()));
    // The count must be checked while signed: cast to 64 bits unsigned, -1 would become a huge
    // length. position_ already stands after the count, so minus 4 names where it began.
    if (*count < 0) return failf("negative list count {} at offset {}", *count, position_ - 4);
    auto bytes = take(static_cast<std::uint64_t>(*count), "list");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Result<std::string> WireReader::read_string() {
    const std::uint64_t start = position_;
    auto bytes = decode_byte_vec();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!is_valid_utf8(*bytes)) return failf("string at offset {} is not valid UTF-8", start);
    return std::string(bytes->begin(), bytes->end());
}

Status WireReader::end() {
    // The sign test comes first because the cast would turn a negative length into a large
    // positive one. On a mismatch the buffer stays owned and is freed with the reader.
    if (length_ < 0 || position_ != static_cast<std::uint64_t>(length_)) {
        return failf("the arguments take {} bytes but the data length is {}", position_, length_);
    }
    buffer_.release();
    return {};
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // The remainder includes the lead byte, so a sequence needs at least extra + 1 bytes; this
        // also keeps bytes[i + k] in range.
        if (bytes.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace kest::bridge
