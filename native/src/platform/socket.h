#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

// TCP sockets: a client stream and a loopback listener. One implementation per
// system (BSD sockets, Winsock); callers never see the difference.

namespace kest::platform {

// What kind of failure an I/O call met. Callers branch on the kind; the text
// is for people.
enum class IoErrorKind {
    TimedOut,       // a read or write time-out expired
    WouldBlock,     // non-blocking socket with nothing to do yet
    UnexpectedEof,  // the peer closed before the requested bytes arrived
    InvalidInput,   // a bad argument (address text, zero time-out)
    Other,          // refused, reset, resolution failure and everything else
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int code = 0;  // the system's error code, 0 when none applies
    std::string message;

    // Time-out and would-block both mean "nothing yet, try again later".
    bool is_retryable() const { return kind == IoErrorKind::TimedOut || kind == IoErrorKind::WouldBlock; }
    Error to_error() const { return Error(message); }
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// The text of an orderly close in the middle of an exact read.
inline constexpr std::string_view kFillBufferEofText = "failed to fill whole buffer";
// The error text of a write that a send left with nothing written.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

// Native socket handle, wide enough for both systems.
using NativeSocket = std::uintptr_t;

// A connected TCP stream. Move-only; the destructor closes it.
class TcpStream {
public:
    static constexpr NativeSocket kInvalid = ~NativeSocket{0};

    TcpStream() = default;
    explicit TcpStream(NativeSocket handle) : handle_(handle) {}
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    // Resolves "host:port" (a bracketed IPv6 host is accepted) and tries every
    // resolved address in turn with a blocking connect. Fails with the error
    // of the last address tried, or with the resolution error.
    static IoResult<TcpStream> connect(std::string_view address);

    bool is_open() const;

    IoStatus set_nodelay(bool on);
    // nullopt: no time-out (block for ever). A zero duration is refused.
    IoStatus set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
    IoStatus set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
    IoStatus set_nonblocking(bool on);

    // Reads what is available, at most buf.size() bytes; 0 means the peer
    // closed in an orderly way.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf);
    // Like read, but leaves the bytes in the socket.
    IoResult<std::size_t> peek(std::span<std::uint8_t> buf);
    // Fills buf completely. An orderly close first fails with UnexpectedEof and
    // the text "failed to fill whole buffer".
    IoStatus read_exact(std::span<std::uint8_t> buf);
    // Continues filling buf from `filled` on and advances `filled` as bytes
    // arrive, so a caller can resume after a time-out without losing bytes.
    IoStatus read_exact_resumable(std::span<std::uint8_t> buf, std::size_t& filled);

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf);
    IoStatus write_all(std::span<const std::uint8_t> buf);

    // Shuts both directions down; the peer sees end of stream.
    IoStatus shutdown();
    // Shuts the sending direction down only: the peer sees end of stream and
    // this side can still read.
    IoStatus shutdown_write();
    // Makes the next close send a reset instead of an orderly close.
    IoStatus set_reset_on_close();
    void close();

    // The local and the peer port, for tests and diagnostics.
    IoResult<std::uint16_t> local_port() const;
    IoResult<std::uint16_t> peer_port() const;

    NativeSocket native_handle() const { return handle_; }

private:
    NativeSocket handle_ = kInvalid;
};

// A listener on the loopback interface (127.0.0.1). Move-only.
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener() { close(); }

    // Port 0 picks a free port; see port().
    static IoResult<TcpListener> bind_loopback(std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    // Waits at most `timeout` for a connection; TimedOut when none came.
    IoResult<TcpStream> accept(std::chrono::milliseconds timeout);
    void close();

private:
    NativeSocket handle_ = TcpStream::kInvalid;
    std::uint16_t port_ = 0;
};

// Splits "host:port" into its parts; "[::1]:80" gives "::1" and "80".
IoResult<std::pair<std::string, std::string>> split_host_port(std::string_view address);

}  // namespace kest::platform
