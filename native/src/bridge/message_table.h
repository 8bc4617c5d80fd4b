#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/scrcpy_api.h"
#include "bridge/wire_function.h"

// The synchronous functions of the interface, one row each: id, name,
// wire function (API function, reply encoder, arguments in wire order).
// Row `name` is served by the wire function `name_sync_wire`. Ids 2 and 3 are
// asynchronous and live in dispatch.cpp.

namespace kest::bridge {

struct SyncRow {
    std::int32_t id;
    std::string_view name;
    SyncWireFn wire;
};

// clang-format off
inline constexpr std::array kSyncTable{
    SyncRow{1,  "greet",                  sync_wire<&api::greet,                  &encode_string,            String>},
    SyncRow{4,  "scrcpy_close",           sync_wire<&api::scrcpy_close,           &encode_unit,              String>},
    SyncRow{5,  "scrcpy_connect",         sync_wire<&api::scrcpy_connect,         &encode_result_int64,      String, I64, String, U16, Bool, Bool, Bool>},
    SyncRow{6,  "scrcpy_get_dimensions",  sync_wire<&api::scrcpy_get_dimensions,  &encode_result_int32_list, String>},
    SyncRow{7,  "scrcpy_has_first_frame", sync_wire<&api::scrcpy_has_first_frame, &encode_bool,              String>},
    SyncRow{8,  "scrcpy_has_session",     sync_wire<&api::scrcpy_has_session,     &encode_bool,              String>},
    SyncRow{9,  "scrcpy_reset_video",     sync_wire<&api::scrcpy_reset_video,     &encode_result_byte,       String>},
    SyncRow{10, "scrcpy_resize_display",  sync_wire<&api::scrcpy_resize_display,  &encode_result_byte,       String, U16, U16, Bool>},
    SyncRow{11, "scrcpy_send_back",       sync_wire<&api::scrcpy_send_back,       &encode_result_byte,       String, U8>},
    SyncRow{12, "scrcpy_send_keycode",    sync_wire<&api::scrcpy_send_keycode,    &encode_result_byte,       String, U8, I32, I32, I32>},
    SyncRow{13, "scrcpy_send_raw",        sync_wire<&api::scrcpy_send_raw,        &encode_result_byte,       String, ByteList>},
    SyncRow{14, "scrcpy_send_scroll",     sync_wire<&api::scrcpy_send_scroll,     &encode_result_byte,       String, I32, I32, U16, U16, F32, F32, I32>},
    SyncRow{15, "scrcpy_send_text",       sync_wire<&api::scrcpy_send_text,       &encode_result_byte,       String, String>},
    SyncRow{16, "scrcpy_send_touch",      sync_wire<&api::scrcpy_send_touch,      &encode_result_byte,       String, U8, I64, I32, I32, U16, U16, F32, I32, I32>},
    SyncRow{17, "scrcpy_set_volume",      sync_wire<&api::scrcpy_set_volume,      &encode_result_unit,       String, F32>},
    SyncRow{18, "scrcpy_start_app",       sync_wire<&api::scrcpy_start_app,       &encode_result_byte,       String, String>},
    SyncRow{19, "scrcpy_start_recording", sync_wire<&api::scrcpy_start_recording, &encode_result_byte,       String, String>},
    SyncRow{20, "scrcpy_stop_recording",  sync_wire<&api::scrcpy_stop_recording,  &encode_result_byte,       String>},
};
// clang-format on

// The row of a synchronous id, or nothing for ids outside the table.
constexpr std::optional<SyncRow> find_sync_row(std::int32_t id) {
    for (const SyncRow& row : kSyncTable) {
        if (row.id == id) return row;
    }
    return std::nullopt;
}

// Ids 4 to 20 number the scrcpy_ functions in the alphabetical order of their names.
constexpr bool scrcpy_ids_follow_names() {
    for (std::size_t i = 2; i < kSyncTable.size(); ++i) {
        if (kSyncTable[i].id != kSyncTable[i - 1].id + 1 || !(kSyncTable[i - 1].name < kSyncTable[i].name)) {
            return false;
        }
    }
    return kSyncTable[1].id == 4;
}
static_assert(scrcpy_ids_follow_names());

}  // namespace kest::bridge
