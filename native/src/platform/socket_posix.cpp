/*
 * Implements the socket calls on BSD sockets and turns failures into IoError through errno.
 * connect() and bind_loopback() hand a new descriptor to an owning object at once, so that later
 * failing returns close it. read(), peek() and write() each complete one transfer, starting again
 * when a signal interrupts, and leave repetition to the shared loops. Read and write time-outs are
 * socket options kept by the kernel, while accept() bounds its wait with poll().
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/socket.h"

namespace kest::platform {

namespace {

// kInvalid has all bits set and becomes -1 here, so a call on a closed stream fails with EBADF
// instead of reaching some other descriptor.
int fd_of(NativeSocket handle) { return static_cast<int>(handle); }

IoErrorKind kind_of(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            // A receive or send time-out expiring reports EAGAIN too; which
            // one it was depends on the socket's mode, and callers treat
            // both alike.
            return IoErrorKind::WouldBlock;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Other;
    }
}

IoError os_error(int code) {
    return IoError{kind_of(code), code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

// Call it straight after the failing call, since a later library call may change errno.
IoError last_os_error() { return os_error(errno); }

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// An all-zero timeval, left as it is for nullopt, means waiting without limit; a zero duration is
// refused because it would mean the same. 1500 ms becomes 1 s and 500000 microseconds.
IoStatus set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
    timeval tv{};
    if (timeout) {
        if (timeout->count() <= 0) {
            return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "cannot set a 0 duration timeout"});
        }
        tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    }
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_os_error());
    return {};
}

// sockaddr_storage has room for either address family, and ss_family tells which layout was filled
// in. Both hold the port in network byte order, hence ntohs.
IoResult<std::uint16_t> port_of(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return std::unexpected(last_os_error());
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

IoResult<TcpStream> TcpStream::connect(std::string_view address) {
    auto parts = split_host_port(address);
    if (!parts) return std::unexpected(std::move(parts.error()));
    addrinfo hints{};
    // Accepts IPv4 and IPv6 results alike; the loop below takes them in the order the resolver
    // gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &raw);
    if (rc != 0) {
        // The resolver has its own error numbers, which are not errno values. Only EAI_SYSTEM says
        // that errno holds the cause, so code stays 0 for the others.
        const int code = rc == EAI_SYSTEM ? errno : 0;
        return std::unexpected(
            IoError{IoErrorKind::Other, code, fmt::format("failed to lookup address information: {}", gai_strerror(rc))});
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    std::optional<IoError> last;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC takes effect with the creation itself, leaving no gap in which another
        // thread's fork and exec could pass the descriptor on.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = last_os_error();
            continue;
        }
        // The stream owns fd from here: a failed attempt is closed at the end of the iteration,
        // after its error has been saved in last.
        TcpStream stream(static_cast<NativeSocket>(fd));
        int result = 0;
        do {
            result = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (result != 0 && errno == EINTR);
        if (result == 0) return stream;
        last = last_os_error();
    }
    // No attempt stored an error, so the list had no address to try.
    if (!last) {
        return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "could not resolve to any addresses"});
    }
    return std::unexpected(std::move(*last));
}

IoStatus TcpStream::set_nodelay(bool on) {
    const int value = on ? 1 : 0;
    if (setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

IoStatus TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return set_timeout(fd_of(handle_), SO_RCVTIMEO, timeout);
}

IoStatus TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return set_timeout(fd_of(handle_), SO_SNDTIMEO, timeout);
}

IoStatus TcpStream::set_nonblocking(bool on) {
    const int fd = fd_of(handle_);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(last_os_error());
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(last_os_error());
    return {};
}

// EINTR means that a signal came before any byte was moved, so repeating the call loses nothing.
// An empty buf also gives 0, which a caller must not take for the peer's close.
IoResult<std::size_t> TcpStream::read(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t got = ::recv(fd_of(handle_), buf.data(), buf.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

// The same bytes come back from the next peek() or read(), so counts of successive peeks must not
// be added up.
IoResult<std::size_t> TcpStream::peek(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t got = ::recv(fd_of(handle_), buf.data(), buf.size(), MSG_PEEK);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

// May take fewer bytes than offered; write_all() goes on with the rest.
IoResult<std::size_t> TcpStream::write(std::span<const std::uint8_t> buf) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
        const ssize_t sent = ::send(fd_of(handle_), buf.data(), buf.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

IoStatus TcpStream::shutdown() {
    if (::shutdown(fd_of(handle_), SHUT_RDWR) != 0) return std::unexpected(last_os_error());
    return {};
}

IoStatus TcpStream::shutdown_write() {
    if (::shutdown(fd_of(handle_), SHUT_WR) != 0) return std::unexpected(last_os_error());
    return {};
}

// Lingering switched on with a time of zero makes close() discard unsent data and reset the
// connection, so bytes written just before may never arrive.
IoStatus TcpStream::set_reset_on_close() {
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    if (setsockopt(fd_of(handle_), SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

// Clearing handle_ keeps a second close(), such as the destructor's, from hitting a descriptor
// number that the system has since given out again.
void TcpStream::close() {
    if (handle_ == kInvalid) return;
    (void)::close(fd_of(handle_));
    handle_ = kInvalid;
}

IoResult<std::uint16_t> TcpStream::local_port() const { return port_of(fd_of(handle_), false); }
IoResult<std::uint16_t> TcpStream::peer_port() const { return port_of(fd_of(handle_), true); }

IoResult<TcpListener> TcpListener::bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(last_os_error());
    // The listener owns fd from here. Failing returns build their error before its destructor
    // closes the descriptor, so errno is still that of the failed call.
    TcpListener listener;
    listener.handle_ = static_cast<NativeSocket>(fd);
    // Allows binding a port while connections of an earlier listener are still in TIME_WAIT. The
    // result is ignored, as binding may well succeed without the option.
    const int reuse = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(last_os_error());
    if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(last_os_error());
    // For port 0 the system chooses the number while binding, so it is read back from the socket;
    // a port that was asked for comes back unchanged.
    auto bound = port_of(fd, false);
    if (!bound) return std::unexpected(std::move(bound.error()));
    listener.port_ = *bound;
    return listener;
}

IoResult<TcpStream> TcpListener::accept(std::chrono::milliseconds timeout) {
    pollfd entry{};
    entry.fd = fd_of(handle_);
    entry.events = POLLIN;
    // accept4() takes no time limit of its own, so poll() waits until a connection is pending or
    // the time is up.
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0) return std::unexpected(last_os_error());
    if (ready == 0) return std::unexpected(IoError{IoErrorKind::TimedOut, 0, "no connection within the time-out"});
    int fd = -1;
    do {
        fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_os_error());
    return TcpStream(static_cast<NativeSocket>(fd));
}

// kInvalid makes a repeated close() do nothing; port_ is left alone, so port() still gives the old
// number.
void TcpListener::close() {
    if (handle_ == TcpStream::kInvalid) return;
    (void)::close(fd_of(handle_));
    handle_ = TcpStream::kInvalid;
}

}  // namespace kest::platform
