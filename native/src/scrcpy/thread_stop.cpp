/*
 * Bounded joins for threads already told to end; the overload taking an optional empties it before
 * waiting, so a repeated stop finds nothing left to join.
 */
#include "scrcpy/thread_stop.h"

#include <utility>

#include "logging/log.h"

namespace kest {

void join_or_detach(NamedThread& thread, StopDeadline deadline, std::string_view log_target) {
    if (!thread.joinable()) return;
    if (thread.join_until(deadline)) return;
    log_warn(log_target, "Thread '{}' did not stop in time; detached, it ends on its own", thread.name());
}

void join_or_detach(std::optional<NamedThread>& place, StopDeadline deadline, std::string_view log_target) {
    auto thread = std::exchange(place, std::nullopt);
    if (thread) join_or_detach(*thread, deadline, log_target);
}

}  // namespace kest
