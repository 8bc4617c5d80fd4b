/*
 * Builds reply buffers by appending to a byte vector that starts with the action byte. The
 * encode_result functions branch on the Result: a failure becomes error_reply, a value goes
 * through the same writers as the plain replies. Numbers and list counts all pass through
 * append_le, so they share one byte order.
 */
#include "bridge/wire_reply.h"

#include <type_traits>

namespace kest::bridge {

namespace {

template <class T>
void append_le(Reply& out, T value) {
    // Converting to unsigned first makes the shifts plain bit moves: an i32 of -2 becomes FE FF FF
    // FF.
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void append_count(Reply& out, std::size_t count) { append_le(out, static_cast<std::int32_t>(count)); }

// The braces matter: they make a vector holding this one byte, where parentheses would take the
// value as a size.
Reply success() { return Reply{kActionSuccess}; }

Reply error_reply(const Error& error) {
    Reply out{kActionError};
    encode_byte_vec(out, error.debug());
    return out;
}

}  // namespace

void encode_byte_vec(Reply& out, std::string value) {
    append_count(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void encode_byte_vec(Reply& out, std::vector<std::uint8_t> value) {
    append_count(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void encode_i32_vec(Reply& out, std::vector<std::int32_t> value) {
    append_count(out, value.size());
    for (std::int32_t v : value) append_le(out, v);
}

Reply encode_unit() { return success(); }

Reply encode_bool(bool value) { return Reply{kActionSuccess, static_cast<std::uint8_t>(value ? 1 : 0)}; }

// "hi" becomes 00, then the count 02 00 00 00, then 68 69.
Reply encode_string(std::string value) {
    Reply out = success();
    encode_byte_vec(out, std::move(value));
    return out;
}

Reply encode_result_unit(Status result) {
    if (!result) return error_reply(result.error());
    return success();
}

Reply encode_result_byte(Result<bool> result) {
    if (!result) return error_reply(result.error());
    return encode_bool(*result);
}

Reply encode_result_int64(Result<std::int64_t> result) {
    if (!result) return error_reply(result.error());
    Reply out = success();
    append_le(out, *result);
    return out;
}

Reply encode_result_int32_list(Result<std::vector<std::int32_t>> result) {
    if (!result) return error_reply(result.error());
    Reply out = success();
    encode_i32_vec(out, std::move(*result));
    return out;
}

}  // namespace kest::bridge
