#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/thread.h"

// How the media pipeline's stops wait for their threads: every join is
// bounded, so a thread stuck in the device, a decoder, a recording or the
// sound server never keeps a stop from returning.

namespace kest {

using StopDeadline = std::chrono::steady_clock::time_point;

// How long a stop waits, in all, for the threads it has told to end. A
// healthy thread notices within one read time-out (300 ms) or one packet
// wait (200 ms); the rest is room for a loaded machine.
inline constexpr std::chrono::milliseconds kThreadStopBudget{900};

inline StopDeadline stop_deadline_from_now() { return std::chrono::steady_clock::now() + kThreadStopBudget; }

// Takes the thread out of `place` and joins it until `deadline`. One that is
// still running then is detached, with one warning line under `log_target`;
// it ends on its own and releases what it holds.
void join_or_detach(std::optional<NamedThread>& place, StopDeadline deadline, std::string_view log_target);
void join_or_detach(NamedThread& thread, StopDeadline deadline, std::string_view log_target);

}  // namespace kest
