/*
 * Maps session ids to shared handles behind one read-write lock, with a single process-wide
 * instance. Lookups copy the handle under the read lock, so a session found here stays alive after
 * another thread removes its entry. insert and remove take the write lock and create the map on
 * first use.
 */
#include "api/session_registry.h"

#include "core/immortal.h"

namespace kest {

std::optional<SessionHandle> SessionRegistry::find(const std::string& session_id) {
    auto map = map_.read();
    if (!map->has_value()) return std::nullopt;
    const auto it = (*map)->find(session_id);
    if (it == (*map)->end()) return std::nullopt;
    return it->second;
}

bool SessionRegistry::contains(const std::string& session_id) {
    auto map = map_.read();
    return map->has_value() && (*map)->contains(session_id);
}

void SessionRegistry::insert(const std::string& session_id, SessionHandle handle) {
    auto map = map_.write();
    if (!map->has_value()) map->emplace();
    (**map)[session_id] = std::move(handle);
}

std::optional<SessionHandle> SessionRegistry::remove(const std::string& session_id) {
    auto map = map_.write();
    if (!map->has_value()) map->emplace();
    const auto it = (*map)->find(session_id);
    if (it == (*map)->end()) return std::nullopt;
    // Moved out before the erase, so the session is not destroyed under the write lock; the caller
    // decides when this reference goes.
    SessionHandle removed = std::move(it->second);
    (*map)->erase(it);
    return removed;
}

// Never destroyed: sessions the host does not close live until the process ends.
SessionRegistry& session_registry() {
    static Immortal<SessionRegistry> registry;
    return registry.get();
}

Error missing_session_error(const std::string& session_id) {
    return Error("No active Kest Scrcpy session with id '" + session_id + "'");
}

Result<SessionHandle> get_session(const std::string& session_id) {
    auto handle = session_registry().find(session_id);
    if (!handle) return fail(missing_session_error(session_id));
    return std::move(*handle);
}

}  // namespace kest
