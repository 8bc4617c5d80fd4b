#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

// Replies: an action byte (0 success, 1 error, 2 end of stream), then the
// payload of the result type, or the error's full text as a String.

namespace kest::bridge {

using Reply = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kActionSuccess = 0;
inline constexpr std::uint8_t kActionError = 1;

// Writers of the payload pieces; they take the value and free it.
void encode_byte_vec(Reply& out, std::string value);
void encode_byte_vec(Reply& out, std::vector<std::uint8_t> value);
void encode_i32_vec(Reply& out, std::vector<std::int32_t> value);

// Plain replies: always action 0.
Reply encode_unit();
Reply encode_bool(bool value);
Reply encode_string(std::string value);

// Result replies: action 0 with the payload, or action 1 with the error text.
Reply encode_result_unit(Status result);
Reply encode_result_byte(Result<bool> result);
Reply encode_result_int64(Result<std::int64_t> result);
Reply encode_result_int32_list(Result<std::vector<std::int32_t>> result);

}  // namespace kest::bridge
