/*
 * Opens TCP connections to a device by trying again until a time budget runs out.
 * connect_with_handshake() counts an attempt as good only once one byte has been read, while
 * connect_with_retry() is content with the connection itself. Both ask for no-delay mode and the
 * short stream read timeout on the socket they return, and both put the last failure into the
 * error text.
 */
#include "scrcpy/session/device_connect.h"

#include <array>
#include <cstdint>
#include <optional>
#include <thread>

#include "logging/log.h"

namespace kest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds the read in one attempt: a peer that accepts but sends nothing costs about a second
// before the next try.
constexpr auto kHandshakeReadTimeout = 1s;
constexpr auto kStreamReadTimeout = 300ms;
constexpr auto kHandshakePause = 100ms;
constexpr auto kRetryPause = 50ms;

// The last failure inside "Some(...)", or "None" when no attempt ran.
std::string debug_last(const std::optional<std::string>& last) {
    return last ? fmt::format("Some({})", *last) : std::string("None");
}

}  // namespace

std::string format_budget(std::chrono::milliseconds budget) {
    const auto ms = budget.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    // The remainder is not zero here, so trimming stops at a digit before it could reach the
    // point: 1050 gives "1.050", then "1.05s".
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

Result<platform::TcpStream> connect_with_handshake(const std::string& address, std::string_view session_id,
                                                   std::string_view kind, std::chrono::milliseconds budget) {
    const auto start = Clock::now();
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
    // The budget is checked only between attempts, so one that has begun may run past it. A budget
    // of zero makes no attempt, and the error then ends in "None".
    while (Clock::now() - start < budget) {
        ++attempts;
        auto connected = platform::TcpStream::connect(address);
        if (!connected) {
            last_error = fmt::format("TCP connect failed: {}", connected.error().message);
        } else {
            platform::TcpStream socket = std::move(*connected);
            (void)socket.set_nodelay(true);
            (void)socket.set_read_timeout(kHandshakeReadTimeout);
            // Any value passes, since the byte is only logged; its arrival is what counts.
            std::array<std::uint8_t, 1> byte{};
            auto read = socket.read_exact(byte);
            if (read) {
                (void)socket.set_read_timeout(kStreamReadTimeout);
                log_info(log_target::kSession, "[{}] Verified 1-byte handshake (0x{:02X}) on {} stream on attempt {}",
                         session_id, byte[0], kind, attempts);
                return socket;
            }
            last_error = fmt::format("Read handshake failed: {}", read.error().message);
            // Closed before the pause, so the next attempt begins on a fresh connection.
            socket.close();
        }
        std::this_thread::sleep_for(kHandshakePause);
    }
    return failf("Failed to read 1-byte handshake from {} stream ({}) after {} ({} attempts): {}", kind, address,
                 format_budget(budget), attempts, debug_last(last_error));
}

Result<platform::TcpStream> connect_with_retry(const std::string& address, std::chrono::milliseconds budget) {
    const auto start = Clock::now();
    std::optional<std::string> last_error;
    while (Clock::now() - start < budget) {
        auto connected = platform::TcpStream::connect(address);
        if (connected) {
            (void)connected->set_nodelay(true);
            (void)connected->set_read_timeout(kStreamReadTimeout);
            return std::move(*connected);
        }
        last_error = connected.error().message;
        std::this_thread::sleep_for(kRetryPause);
    }
    return failf("Failed to connect to {} after {}: {}", address, format_budget(budget), debug_last(last_error));
}

}  // namespace kest
