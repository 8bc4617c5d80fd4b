#include "api/scrcpy_api.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/session_ops.h"
#include "api/session_registry.h"
#include "logging/log.h"

namespace kest::api {

namespace {

// The frame every session call shares: look the session up (the registry
// lock is gone again before the session's mutex is taken), run the work under
// the session's mutex, unlock, and only then let go of the reference, so a
// session removed meanwhile is destroyed outside every lock.
template <class T, class Work>
Result<T> on_session(const std::string& session_id, Work&& work) {
    auto handle = get_session(session_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    // The work runs inside a callback, so its result is carried out through this optional. Reading
    // it below relies on the callback having run before with_locked_session returns.
    std::optional<Result<T>> outcome;
    with_locked_session(*handle, [&](ScrcpySession& session) { outcome.emplace(work(session)); });
    handle->reset();
    return std::move(*outcome);
}

// The sender frame: the message is built before the session's mutex is taken.
template <class Encode>
Result<bool> send_to_session(const std::string& session_id, Encode&& encode) {
    auto handle = get_session(session_id);
    if (!handle) return std::unexpected(std::move(handle.error()));
    // Reached only when the session exists: for an unknown id nothing is encoded. Building the
    // message here also keeps that time out of the locked stretch.
    control::ControlMessage message = encode();
    std::optional<Result<bool>> outcome;
    with_locked_session(*handle,
                        [&](ScrcpySession& session) { outcome.emplace(send_control(session, std::move(message))); });
    handle->reset();
    return std::move(*outcome);
}

// scrcpy_set_volume pulls values outside this range to the nearer end: 3.5 is stored as 2.0 and -1
// as 0.0.
constexpr float kMinVolume = 0.0f;
constexpr float kMaxVolume = 2.0f;

}  // namespace

Result<std::int64_t> scrcpy_connect(std::string session_id, std::int64_t engine_handle, std::string host,
                                    std::uint16_t port, bool video, bool audio, bool control) {
    log_info(log_target::kScrcpy,
             "scrcpy_connect called: session_id='{}', target={}:{}, video={}, audio={}, control={}, engine_handle={}",
             session_id, host, port, video, audio, control, engine_handle);
    auto connected =
        connect_session(SessionOptions{session_id, engine_handle, std::move(host), port, video, audio, control,
                                       kConnectBudget, nullptr});
    if (!connected) {
        log_error(log_target::kScrcpy, "scrcpy_connect FAILED: session_id='{}', error: {}", session_id,
                  connected.error().debug());
        return std::unexpected(std::move(connected.error()));
    }
    const std::int64_t texture_id = connected->texture_id;
    session_registry().insert(session_id, std::move(connected->handle));
    log_info(log_target::kScrcpy, "scrcpy_connect SUCCESS: session_id='{}', texture_id={}", session_id, texture_id);
    return texture_id;
}

void scrcpy_close(std::string session_id) {
    auto removed = session_registry().remove(session_id);
    if (!removed) return;
    close_session(*removed);
}

bool scrcpy_has_session(std::string session_id) { return session_registry().contains(session_id); }

bool scrcpy_has_first_frame(std::string session_id) {
    auto answer = on_session<bool>(session_id, [](ScrcpySession& session) { return has_first_frame(session); });
    // A missing session also answers false, so the host cannot tell it from one still waiting for
    // its first frame; scrcpy_has_session makes that difference.
    return answer.value_or(false);
}

Result<std::vector<std::int32_t>> scrcpy_get_dimensions(std::string session_id) {
    return on_session<std::vector<std::int32_t>>(session_id,
                                                 [](ScrcpySession& session) { return video_dimensions(session); });
}

Status scrcpy_set_volume(std::string session_id, float volume) {
    // Every output sample is multiplied by the gain: a NaN would reach the
    // device, so it is refused and the current gain stays.
    if (std::isnan(volume)) return fail("The volume is not a number");
    const float clamped = std::clamp(volume, kMinVolume, kMaxVolume);
    auto stored = on_session<bool>(session_id, [clamped](ScrcpySession& session) {
        store_volume(session, clamped);
        return true;
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
}

Result<bool> scrcpy_start_recording(std::string session_id, std::string path) {
    // Capturing the path by reference works because on_session runs the work before it returns.
    // The path is moved on only if the session was found.
    return on_session<bool>(session_id, [&path](ScrcpySession& session) {
        return start_recording(session, std::move(path));
    });
}

Result<bool> scrcpy_stop_recording(std::string session_id) {
    return on_session<bool>(session_id, [](ScrcpySession& session) { return stop_recording(session); });
}

Result<bool> scrcpy_reset_video(std::string session_id) {
    return send_to_session(session_id, [] { return control::encode_reset_video(); });
}

Result<bool> scrcpy_resize_display(std::string session_id, std::uint16_t width, std::uint16_t height,
                                   bool is_flex) {
    log_info(log_target::kScrcpy, "scrcpy_resize_display: session_id='{}', {}x{}, is_flex={}", session_id, width,
             height, is_flex);
    // The encoders here and below capture the arguments by reference; send_to_session calls them
    // before it returns, while the arguments are still alive.
    return send_to_session(session_id, [&] { return control::encode_resize_display(width, height, is_flex); });
}

Result<bool> scrcpy_send_back(std::string session_id, std::uint8_t action) {
    return send_to_session(session_id, [&] { return control::encode_back_or_screen_on(action); });
}

Result<bool> scrcpy_send_keycode(std::string session_id, std::uint8_t action, std::int32_t key_code,
                                 std::int32_t repeat, std::int32_t meta_state) {
    return send_to_session(session_id,
                           [&] { return control::encode_inject_keycode(action, key_code, repeat, meta_state); });
}

Result<bool> scrcpy_send_raw(std::string session_id, std::vector<std::uint8_t> data) {
    return send_to_session(session_id, [&] { return control::ControlMessage(std::span<const std::uint8_t>(data)); });
}

Result<bool> scrcpy_send_scroll(std::string session_id, std::int32_t x, std::int32_t y, std::uint16_t screen_width,
                                std::uint16_t screen_height, float horizontal, float vertical,
                                std::int32_t buttons) {
    return send_to_session(session_id, [&] {
        return control::encode_inject_scroll(x, y, screen_width, screen_height, horizontal, vertical, buttons);
    });
}

Result<bool> scrcpy_send_text(std::string session_id, std::string text) {
    // The text is only lent to the encoder; the message it returns is what gets moved into the
    // session's queueing call.
    return send_to_session(session_id, [&] { return control::encode_inject_text(text); });
}

Result<bool> scrcpy_send_touch(std::string session_id, std::uint8_t action, std::int64_t pointer_id, std::int32_t x,
                               std::int32_t y, std::uint16_t screen_width, std::uint16_t screen_height,
                               float pressure, std::int32_t action_button, std::int32_t buttons) {
    return send_to_session(session_id, [&] {
        return control::encode_inject_touch(action, pointer_id, x, y, screen_width, screen_height, pressure,
                                            action_button, buttons);
    });
}

Result<bool> scrcpy_start_app(std::string session_id, std::string name) {
    return send_to_session(session_id, [&] { return control::encode_start_app(name); });
}

}  // namespace kest::api
