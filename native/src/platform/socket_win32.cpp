/*
 * Implements the socket calls on Winsock, which has to be started first; connect() and
 * bind_loopback() therefore call ensure_winsock() before anything else. Errors come from
 * WSAGetLastError() rather than errno and get a kind plus the system's own text. Winsock counts
 * bytes in an int, so transfers pass through clamp_len() and may cover less than the buffer. A new
 * socket is handed to an owning object at once, so later failing returns close it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/socket.h"

namespace kest::platform {

namespace {

SOCKET sock_of(NativeSocket handle) { return static_cast<SOCKET>(handle); }

// Winsock needs one WSAStartup per process before any other call. It stays
// initialised until the process ends.
std::optional<IoError> ensure_winsock() {
    static std::once_flag once;
    // Kept so that later callers are told of a failed startup too, as call_once does not try
    // again.
    static int startup_error = 0;
    std::call_once(once, [] {
        WSADATA data{};
        // WSAStartup returns its error directly; WSAGetLastError() is not to be used for it.
        startup_error = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (startup_error == 0) return std::nullopt;
    return IoError{IoErrorKind::Other, startup_error, fmt::format("WSAStartup failed (os error {})", startup_error)};
}

// An expired read or write time-out arrives as WSAETIMEDOUT and becomes TimedOut here, while the
// POSIX side reports WouldBlock for it. Code for both systems should therefore ask is_retryable().
IoErrorKind kind_of(int code) {
    switch (code) {
        case WSAEWOULDBLOCK: return IoErrorKind::WouldBlock;
        case WSAETIMEDOUT: return IoErrorKind::TimedOut;
        case WSAEINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Other;
    }
}

std::string system_text(int code) {
    char* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so LocalFree has to release it. IGNORE_INSERTS is needed because no arguments are
    // given for placeholders in the message.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer), 0,
        nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) LocalFree(buffer);
    // System messages usually end in a full stop and a line break. Stripping them turns "Access is
    // denied." plus its line break into "Access is denied", so that the error number can follow on
    // the same line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    // A code unknown to the system yields no text, and the message should still say something.
    if (text.empty()) text = "socket error";
    return text;
}

IoError os_error(int code) {
    return IoError{kind_of(code), code, fmt::format("{} (os error {})", system_text(code), code)};
}

// Call it before any other Winsock call, which may replace the thread's last error.
IoError last_os_error() { return os_error(WSAGetLastError()); }

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Winsock takes these options as a DWORD of milliseconds, not as a timeval, so 1500 ms is passed
// as 1500. A zero duration is refused because 0 would switch the time-out off.
IoStatus set_timeout(SOCKET s, int option, std::optional<std::chrono::milliseconds> timeout) {
    DWORD value = 0;  // 0: no time-out
    if (timeout) {
        if (timeout->count() <= 0) {
            return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "cannot set a 0 duration timeout"});
        }
        value = static_cast<DWORD>(timeout->count());
    }
    if (setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

// The peer's port can only be had on a connected socket; otherwise the system's error is returned.
// Ports are stored high byte first: the bytes 0x1F 0x90 come out of ntohs as 8080.
IoResult<std::uint16_t> port_of(SOCKET s, bool peer) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    const int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                        : getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return std::unexpected(last_os_error());
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A plain cast of a larger size could come out negative. A buffer of 3000000000 bytes is offered
// as 2147483647, and the count returned tells the caller how far it got.
int clamp_len(std::size_t size) {
    constexpr std::size_t kMax = 0x7FFFFFFF;
    return static_cast<int>(size < kMax ? size : kMax);
}

}  // namespace

IoResult<TcpStream> TcpStream::connect(std::string_view address) {
    if (auto err = ensure_winsock()) return std::unexpected(std::move(*err));
    auto parts = split_host_port(address);
    if (!parts) return std::unexpected(std::move(parts.error()));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &raw);
    if (rc != 0) {
        // Here getaddrinfo() returns Winsock error numbers, so rc serves both as the code and for
        // looking up the text.
        return std::unexpected(IoError{IoErrorKind::Other, rc,
                                       fmt::format("failed to lookup address information: {} (os error {})",
                                                   system_text(rc), rc)});
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    std::optional<IoError> last;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // The flag makes the handle non-inheritable from the start, so a child process started
        // meanwhile by another thread does not get it. Overlapped is also what plain socket()
        // would set.
        const SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            last = last_os_error();
            continue;
        }
        // The stream owns s from here: a failed attempt is closed at the end of the iteration,
        // once its error is saved, and the next address gets a fresh socket.
        TcpStream stream(static_cast<NativeSocket>(s));
        if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return stream;
        last = last_os_error();
    }
    // Still empty only if the resolver's list had no entries, since each failed attempt stores an
    // error.
    if (!last) {
        return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "could not resolve to any addresses"});
    }
    return std::unexpected(std::move(*last));
}

IoStatus TcpStream::set_nodelay(bool on) {
    const BOOL value = on ? TRUE : FALSE;
    if (setsockopt(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value) !=
        0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

IoStatus TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return set_timeout(sock_of(handle_), SO_RCVTIMEO, timeout);
}

IoStatus TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return set_timeout(sock_of(handle_), SO_SNDTIMEO, timeout);
}

IoStatus TcpStream::set_nonblocking(bool on) {
    // FIONBIO sets the mode outright, so there are no other flags to read and preserve first.
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(sock_of(handle_), FIONBIO, &mode) != 0) return std::unexpected(last_os_error());
    return {};
}

// There is no retry loop as on POSIX, since Windows has no signals that interrupt recv(). A result
// of 0 is passed on as a count, not as an error.
IoResult<std::size_t> TcpStream::read(std::span<std::uint8_t> buf) {
    const int got = ::recv(sock_of(handle_), reinterpret_cast<char*>(buf.data()), clamp_len(buf.size()), 0);
    if (got == SOCKET_ERROR) return std::unexpected(last_os_error());
    return static_cast<std::size_t>(got);
}

// MSG_PEEK copies without consuming, so a later read() delivers these bytes again.
IoResult<std::size_t> TcpStream::peek(std::span<std::uint8_t> buf) {
    const int got = ::recv(sock_of(handle_), reinterpret_cast<char*>(buf.data()), clamp_len(buf.size()), MSG_PEEK);
    if (got == SOCKET_ERROR) return std::unexpected(last_os_error());
    return static_cast<std::size_t>(got);
}

IoResult<std::size_t> TcpStream::write(std::span<const std::uint8_t> buf) {
    const int sent = ::send(sock_of(handle_), reinterpret_cast<const char*>(buf.data()), clamp_len(buf.size()), 0);
    if (sent == SOCKET_ERROR) return std::unexpected(last_os_error());
    return static_cast<std::size_t>(sent);
}

// The handle stays open and owned after this; close() still has to release it.
IoStatus TcpStream::shutdown() {
    if (::shutdown(sock_of(handle_), SD_BOTH) != 0) return std::unexpected(last_os_error());
    return {};
}

IoStatus TcpStream::shutdown_write() {
    if (::shutdown(sock_of(handle_), SD_SEND) != 0) return std::unexpected(last_os_error());
    return {};
}

// With l_onoff set and a time of zero, closesocket() drops unsent data and resets the connection.
// It has to be set before close() to have an effect.
IoStatus TcpStream::set_reset_on_close() {
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    if (setsockopt(sock_of(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) !=
        0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

// The early return also keeps a stream that never had a socket from calling Winsock, which may not
// have been started when it is destroyed.
void TcpStream::close() {
    if (handle_ == kInvalid) return;
    (void)::closesocket(sock_of(handle_));
    handle_ = kInvalid;
}

IoResult<std::uint16_t> TcpStream::local_port() const { return port_of(sock_of(handle_), false); }
IoResult<std::uint16_t> TcpStream::peer_port() const { return port_of(sock_of(handle_), true); }

IoResult<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
    if (auto err = ensure_winsock()) return std::unexpected(std::move(*err));
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(last_os_error());
    // The listener owns s from here, and failing returns fetch the error before its destructor
    // calls closesocket().
    TcpListener listener;
    listener.handle_ = static_cast<NativeSocket>(s);
    // Keep other processes from taking over the port while we listen on it.
    const BOOL exclusive = TRUE;
    (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(last_os_error());
    if (::listen(s, SOMAXCONN) != 0) return std::unexpected(last_os_error());
    // Port 0 lets the system choose while binding, so the real number has to be read back before
    // port() can report it.
    auto bound = port_of(s, false);
    if (!bound) return std::unexpected(std::move(bound.error()));
    listener.port_ = *bound;
    return listener;
}

IoResult<TcpStream> TcpListener::accept(std::chrono::milliseconds timeout) {
    // The listener counts as readable once a connection is pending. select() overwrites the set,
    // so it is built anew for each call, and Winsock ignores the first argument. A time-out of
    // 2500 ms becomes 2 s and 500000 microseconds.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock_of(handle_), &readable);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    const int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (ready == SOCKET_ERROR) return std::unexpected(last_os_error());
    if (ready == 0) return std::unexpected(IoError{IoErrorKind::TimedOut, 0, "no connection within the time-out"});
    const SOCKET s = ::accept(sock_of(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::unexpected(last_os_error());
    return TcpStream(static_cast<NativeSocket>(s));
}

// Does nothing without a socket, so an explicit close() may be followed by the destructor's.
void TcpListener::close() {
    if (handle_ == TcpStream::kInvalid) return;
    (void)::closesocket(sock_of(handle_));
    handle_ = TcpStream::kInvalid;
}

}  // namespace kest::platform
