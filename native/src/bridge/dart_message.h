#pragma once

#include <cstddef>
#include <cstdint>

// The part of Dart's C object that the library posts: typed data of bytes.
// Laid out as the Dart VM expects it on 64-bit targets: a 32-bit kind, then
// the value union at offset 8.

namespace kest::bridge {

inline constexpr std::int32_t kDartKindTypedData = 7;
inline constexpr std::int32_t kDartTypedDataUint8 = 2;

struct DartTypedDataValue {
    std::int32_t type;
    std::intptr_t length;
    const std::uint8_t* values;
};

struct DartCObject {
    std::int32_t kind;
    union {
        DartTypedDataValue as_typed_data;
        // The VM's union is as wide as its largest member; keep room for it.
        std::uint8_t reserved[40];
    } value;
};

static_assert(sizeof(void*) == 8, "the Dart message layout is written for 64-bit targets");
static_assert(offsetof(DartCObject, value) == 8);

}  // namespace kest::bridge
