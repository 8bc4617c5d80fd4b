#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "api/session_handle.h"
#include "core/error.h"
#include "core/shared.h"

namespace kest {

// The process-wide map from session id to session. Ids are compared byte for
// byte. The map exists only once a writer has created it; readers treat a
// missing map as an empty one. Its lock is never held while a session's mutex
// is taken.
class SessionRegistry {
public:
    // The handle under the id, with a reference of its own, or nothing.
    std::optional<SessionHandle> find(const std::string& session_id);
    bool contains(const std::string& session_id);

    // Registers the handle. A handle already under the id is let go of while
    // the write lock is held: when that was its last reference, the old
    // session shuts down right here and every other registry access waits.
    void insert(const std::string& session_id, SessionHandle handle);

    // Removes the id's entry and hands back its handle, if there was one.
    std::optional<SessionHandle> remove(const std::string& session_id);

private:
    using Map = std::unordered_map<std::string, SessionHandle>;
    RwLocked<std::optional<Map>> map_;
};

SessionRegistry& session_registry();

// The error for an id that is not registered.
Error missing_session_error(const std::string& session_id);

// Looks the id up in the process-wide registry: the handle with a reference
// of its own, or the missing-session error.
Result<SessionHandle> get_session(const std::string& session_id);

}  // namespace kest
