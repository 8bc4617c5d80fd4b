// The API's session operations over ScrcpySession.

#include "api/session_ops.h"

#include "core/shared.h"
#include "scrcpy/session/scrcpy_session.h"

namespace kest {

// Completes the class that session_handle.h just declares. make_shared below stores the matching
// deleter in the handle, so code that sees the declaration alone can still drop the last
// reference.
class GuardedSession : public Mutexed<ScrcpySession> {
public:
    explicit GuardedSession(ScrcpySession session) : Mutexed<ScrcpySession>(std::move(session)) {}
};

Result<ConnectedSession> connect_session(SessionOptions options) {
    auto session = ScrcpySession::connect(std::move(options));
    if (!session) return fail(std::move(session.error()));
    // Read before the session is moved into the handle. No lock is needed, as nobody else can hold
    // the new session yet.
    const std::int64_t texture_id = session->texture_id();
    return ConnectedSession{std::make_shared<GuardedSession>(std::move(*session)), texture_id};
}

void with_locked_session(const SessionHandle& handle, const std::function<void(ScrcpySession&)>& work) {
    // The guard lives until the function returns, so the mutex covers everything `work` does.
    auto session = handle->lock();
    work(*session);
}

void shutdown_session(ScrcpySession& session) { session.shutdown(); }

Result<bool> send_control(ScrcpySession& session, control::ControlMessage message) {
    return session.send_control(message);
}

bool has_first_frame(ScrcpySession& session) {
    const auto& video = session.video();
    return video && video->first_frame()->load();
}

std::vector<std::int32_t> video_dimensions(ScrcpySession& session) {
    const auto& video = session.video();
    if (!video) return {0, 0};
    // Copies both values under one lock, which is released at the end of this statement, so width
    // and height belong together.
    const Dimensions size = *video->dims()->lock();
    // The host reads the u32 values as i32 with the same bits.
    return {static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height)};
}

// Without audio the volume is dropped and nothing is reported.
void store_volume(ScrcpySession& session, float volume) {
    const auto& audio = session.audio();
    if (audio) *audio->volume()->write() = volume;
}

Result<bool> start_recording(ScrcpySession& session, std::string path) { return session.start_recording(path); }

Result<bool> stop_recording(ScrcpySession& session) { return session.stop_recording(); }

}  // namespace kest
