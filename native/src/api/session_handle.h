#pragma once

#include <memory>

namespace kest {

// One connected device session. Its definition belongs to the session layer.
class ScrcpySession;

// A session together with its own mutex: the session layer defines it as a
// Mutexed<ScrcpySession>. It is a plain class, not a template instance, so the
// registry can store, look up and remove handles without its definition.
class GuardedSession;

// The shared handle to a session. The registry holds one reference per
// registered session; each API call that finds the session holds one more
// for its duration.
using SessionHandle = std::shared_ptr<GuardedSession>;

}  // namespace kest
