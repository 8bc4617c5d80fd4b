#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

// The API functions the host calls through the bridge. Each runs on the
// calling host thread; session ids are compared byte for byte.

namespace kest::api {

std::string greet(std::string name);

Result<std::int64_t> scrcpy_connect(std::string session_id, std::int64_t engine_handle, std::string host,
                                    std::uint16_t port, bool video, bool audio, bool control);
void scrcpy_close(std::string session_id);
bool scrcpy_has_session(std::string session_id);
bool scrcpy_has_first_frame(std::string session_id);
Result<std::vector<std::int32_t>> scrcpy_get_dimensions(std::string session_id);
Status scrcpy_set_volume(std::string session_id, float volume);
Result<bool> scrcpy_start_recording(std::string session_id, std::string path);
Result<bool> scrcpy_stop_recording(std::string session_id);

// Senders of control messages: true when queued, false when the session
// cannot take it now, an error when the session is missing or its worker gone.
Result<bool> scrcpy_reset_video(std::string session_id);
Result<bool> scrcpy_resize_display(std::string session_id, std::uint16_t width, std::uint16_t height, bool is_flex);
Result<bool> scrcpy_send_back(std::string session_id, std::uint8_t action);
Result<bool> scrcpy_send_keycode(std::string session_id, std::uint8_t action, std::int32_t key_code,
                                 std::int32_t repeat, std::int32_t meta_state);
Result<bool> scrcpy_send_raw(std::string session_id, std::vector<std::uint8_t> data);
Result<bool> scrcpy_send_scroll(std::string session_id, std::int32_t x, std::int32_t y, std::uint16_t screen_width,
                                std::uint16_t screen_height, float horizontal, float vertical, std::int32_t buttons);
Result<bool> scrcpy_send_text(std::string session_id, std::string text);
Result<bool> scrcpy_send_touch(std::string session_id, std::uint8_t action, std::int64_t pointer_id, std::int32_t x,
                               std::int32_t y, std::uint16_t screen_width, std::uint16_t screen_height,
                               float pressure, std::int32_t action_button, std::int32_t buttons);
Result<bool> scrcpy_start_app(std::string session_id, std::string name);

}  // namespace kest::api
