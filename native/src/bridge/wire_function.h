#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/fatal.h"
#include "bridge/wire_reader.h"
#include "bridge/wire_reply.h"

// The wire functions, produced from a row of the message table: read the
// arguments in wire order, check the request's end (which releases the
// buffer), call the API function and encode its result.

namespace kest::bridge {

// Wire types as the table names them.
using U8 = std::uint8_t;
using Bool = bool;
using U16 = std::uint16_t;
using I32 = std::int32_t;
using I64 = std::int64_t;
using F32 = float;
using String = std::string;
using ByteList = std::vector<std::uint8_t>;

template <class T>
Result<T> read_arg(WireReader& reader);
template <>
inline Result<U8> read_arg<U8>(WireReader& reader) { return reader.read_u8(); }
template <>
inline Result<Bool> read_arg<Bool>(WireReader& reader) { return reader.read_bool(); }
template <>
inline Result<U16> read_arg<U16>(WireReader& reader) { return reader.read_u16(); }
template <>
inline Result<I32> read_arg<I32>(WireReader& reader) { return reader.read_i32(); }
template <>
inline Result<I64> read_arg<I64>(WireReader& reader) { return reader.read_i64(); }
template <>
inline Result<F32> read_arg<F32>(WireReader& reader) { return reader.read_f32(); }
template <>
inline Result<String> read_arg<String>(WireReader& reader) { return reader.read_string(); }
template <>
inline Result<ByteList> read_arg<ByteList>(WireReader& reader) { return reader.decode_byte_vec(); }

inline constexpr std::string_view kSyncEntryPoint = "synchronous dispatch";
inline constexpr std::string_view kAsyncEntryPoint = "asynchronous dispatch";

// A request the codec cannot decode ends the process.
template <class T>
T value_or_fatal(Result<T> result, std::string_view entry_point) {
    if (!result) fatal_request(entry_point, result.error().debug());
    return std::move(*result);
}

inline void end_or_fatal(WireReader& reader, std::string_view entry_point) {
    if (auto ended = reader.end(); !ended) fatal_request(entry_point, ended.error().debug());
}

template <class Fn>
struct ApiSignature;
template <class R, class... A>
struct ApiSignature<R (*)(A...)> {
    using Result = R;
    using Params = std::tuple<A...>;
};

template <auto Api, auto Encode, class... Args>
Reply sync_wire(WireReader reader) {
    using Signature = ApiSignature<decltype(Api)>;
    static_assert(std::is_same_v<typename Signature::Params, std::tuple<Args...>>,
                  "the API function's parameters must be the row's wire arguments");
    // A braced list evaluates its elements left to right: the wire order.
    std::tuple<Args...> args{value_or_fatal(read_arg<Args>(reader), kSyncEntryPoint)...};
    end_or_fatal(reader, kSyncEntryPoint);
    if constexpr (std::is_void_v<typename Signature::Result>) {
        std::apply(Api, std::move(args));
        return Encode();
    } else {
        return Encode(std::apply(Api, std::move(args)));
    }
}

using SyncWireFn = Reply (*)(WireReader);

}  // namespace kest::bridge
