#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/session_handle.h"
#include "core/error.h"
#include "scrcpy/control/control_message.h"
#include "scrcpy/session/session_options.h"

// What the API functions ask of a session. The API layer does the lookup, the
// locking and the reply; these operations do the session's work. Each of them
// but connect_session and close_session runs with the session's mutex held.

namespace kest {

struct ConnectedSession {
    SessionHandle handle;
    std::int64_t texture_id = -1;  // -1 when the session has no video
};

// Connects a new session; no registry lock is held meanwhile.
Result<ConnectedSession> connect_session(SessionOptions options);

// Runs `work` with the session's mutex held.
void with_locked_session(const SessionHandle& handle, const std::function<void(ScrcpySession&)>& work);

// Shuts the session down under its mutex. When another call holds the mutex
// past a short wait, the session's threads are told to end without it and
// the shutdown is left to the release of the last reference, so a close
// never waits long for another call.
void close_session(const SessionHandle& handle);
Result<bool> send_control(ScrcpySession& session, control::ControlMessage message);
bool has_first_frame(ScrcpySession& session);
// Width and height, 0 and 0 until known or without video.
std::vector<std::int32_t> video_dimensions(ScrcpySession& session);
// Stores the gain, already clamped, when the session has audio.
void store_volume(ScrcpySession& session, float volume);
Result<bool> start_recording(ScrcpySession& session, std::string path);
Result<bool> stop_recording(ScrcpySession& session);

}  // namespace kest
