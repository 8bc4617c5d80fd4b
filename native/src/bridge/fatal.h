#pragma once

#include <string_view>

namespace kest::bridge {

// Exit code of a process ended by a request outside the interface.
inline constexpr int kFatalExitCode = 70;

// A request outside the interface (unknown id, undecodable arguments): the
// host and the library disagree about the bytes, so nothing sound can be
// answered. Writes a diagnostic to standard error and ends the process at once,
// without a reply and without running exit handlers under other threads' feet.
[[noreturn]] void fatal_request(std::string_view entry_point, std::string_view what);

}  // namespace kest::bridge
