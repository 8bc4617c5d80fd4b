/*
 * Moves socket handles from one object to another, repeats partial reads and writes until a whole
 * buffer is done, and checks address text. The two loops build on the single-call read and write:
 * they pass errors through and turn a zero count into an error of their own, so neither spins
 * without progress. A moved-from object holds kInvalid, the value is_open() tests for.
 */
#include "platform/socket.h"

#include <utility>

// The parts of the socket layer that are the same on every system; the system
// calls live in socket_posix.cpp and socket_win32.cpp.

namespace kest::platform {

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        // The old socket must be closed before its handle is overwritten, or it would leak.
        close();
        handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
}

bool TcpStream::is_open() const { return handle_ != kInvalid; }

// The count stays local, so after a failure the caller cannot tell how many bytes arrived.
IoStatus TcpStream::read_exact(std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    return read_exact_resumable(buf, filled);
}

IoStatus TcpStream::read_exact_resumable(std::span<std::uint8_t> buf, std::size_t& filled) {
    // With a 10-byte buffer and `filled` at 4, the next read gets the last 6 bytes. An empty
    // buffer succeeds without reading.
    while (filled < buf.size()) {
        auto got = read(buf.subspan(filled));
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            return std::unexpected(IoError{IoErrorKind::UnexpectedEof, 0, std::string(kFillBufferEofText)});
        }
        filled += *got;
    }
    return {};
}

// A failure part-way does not report how much was already sent.
IoStatus TcpStream::write_all(std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
        auto sent = write(buf);
        if (!sent) return std::unexpected(std::move(sent.error()));
        if (*sent == 0) return std::unexpected(IoError{IoErrorKind::Other, 0, std::string(kWriteZeroText)});
        buf = buf.subspan(*sent);
    }
    return {};
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, TcpStream::kInvalid)), port_(std::exchange(other.port_, 0)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, TcpStream::kInvalid);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

IoResult<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
    const auto invalid = [] { return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "invalid socket address"}); };
    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        // In "[::1]:80" the bracket closes at index 4, so the port starts at 6; "[::1]" alone is
        // refused.
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            return invalid();
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return invalid();
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // An unbracketed host with colons is an IPv6 address without a port.
        if (host.find(':') != std::string_view::npos) return invalid();
    }
    // Five digits give at most 99999, so `value` cannot overflow before the range check refuses
    // 65536 and above.
    if (host.empty() || port.empty() || port.size() > 5) return invalid();
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return invalid();
    return std::pair{std::string(host), std::string(port)};
}

}  // namespace kest::platform
