#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/socket.h"
#include "scrcpy/session/session_options.h"

// Connecting a session's device sockets. The device server needs a moment to
// start listening, so each socket is retried within a time budget.

namespace kest {

// Connects the session's first socket and reads the one byte the device
// server writes on it. Retries every 100 ms while the budget lasts.
Result<platform::TcpStream> connect_with_handshake(const std::string& address, std::string_view session_id,
                                                   std::string_view kind,
                                                   std::chrono::milliseconds budget = kConnectBudget);

// Connects a further socket of the session. Retries every 50 ms while the
// budget lasts.
Result<platform::TcpStream> connect_with_retry(const std::string& address,
                                               std::chrono::milliseconds budget = kConnectBudget);

// A duration the way the error texts show it: "10s", "1.5s", "300ms".
std::string format_budget(std::chrono::milliseconds budget);

}  // namespace kest
