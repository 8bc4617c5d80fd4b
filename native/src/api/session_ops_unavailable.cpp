// Sessions are not part of this build yet: connect_session always fails, so no
// session is ever registered and the operations below are never reached.
// The session layer replaces this file with the real operations.

#include "api/session_ops.h"
#include "core/shared.h"

namespace kest {

class ScrcpySession {};
class GuardedSession : public Mutexed<ScrcpySession> {};

Result<ConnectedSession> connect_session(ConnectRequest /*request*/) {
    return fail("Kest Scrcpy sessions are not available in this build");
}

void with_locked_session(const SessionHandle& handle, const std::function<void(ScrcpySession&)>& work) {
    auto session = handle->lock();
    work(*session);
}

void shutdown_session(ScrcpySession& /*session*/) {}

Result<bool> send_control(ScrcpySession& /*session*/, control::ControlMessage /*message*/) { return false; }

bool has_first_frame(ScrcpySession& /*session*/) { return false; }

std::vector<std::int32_t> video_dimensions(ScrcpySession& /*session*/) { return {0, 0}; }

void store_volume(ScrcpySession& /*session*/, float /*volume*/) {}

Result<bool> start_recording(ScrcpySession& /*session*/, std::string /*path*/) { return false; }

Result<bool> stop_recording(ScrcpySession& /*session*/) { return false; }

}  // namespace kest
