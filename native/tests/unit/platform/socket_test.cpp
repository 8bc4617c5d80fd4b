/*
 * Tests address splitting, connecting, reading, closing and accepting against real loopback
 * sockets. Most stream tests start from a connected pair, make one end write, close or stay
 * silent, and check what the other end reports. The error kind and is_retryable() matter as much
 * as the data, because they separate a quiet peer from a finished or broken stream.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "support/fake_device_server.h"

namespace kest::platform {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::loopback_pair;

// One address and its expected outcome; host and port are compared only when valid is true.
struct SplitCase {
    const char* address;
    bool valid;
    const char* host;
    const char* port;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class SplitHostPort : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPort, SplitsOrRefuses) {
    const auto& c = GetParam();
    auto parts = split_host_port(c.address);
    // This must be fatal: the code below reads either the error or the value, and picks by
    // c.valid.
    ASSERT_EQ(parts.has_value(), c.valid) << c.address;
    if (!c.valid) {
        EXPECT_EQ(parts.error().kind, IoErrorKind::InvalidInput);
        return;
    }
    EXPECT_EQ(parts->first, c.host);
    EXPECT_EQ(parts->second, c.port);
}

// The refused rows each break one rule: an IPv6 host without brackets, a missing or empty port, an
// empty host, a port just above 65535, a trailing letter in the port, and a bracketed host with no
// colon after it.
INSTANTIATE_TEST_SUITE_P(Addresses, SplitHostPort,
                         ::testing::Values(SplitCase{"127.0.0.1:27183", true, "127.0.0.1", "27183"},
                                           SplitCase{"localhost:1", true, "localhost", "1"},
                                           SplitCase{"[::1]:8080", true, "::1", "8080"},
                                           SplitCase{"::1:8080", false, "", ""},
                                           SplitCase{"127.0.0.1", false, "", ""},
                                           SplitCase{"127.0.0.1:", false, "", ""},
                                           SplitCase{":80", false, "", ""},
                                           SplitCase{"host:65536", false, "", ""},
                                           SplitCase{"host:12a", false, "", ""},
                                           SplitCase{"[::1]8080", false, "", ""}));

TEST(TcpStreamConnect, ReachesListenerAndCarriesBytesBothWays) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(client.is_open());
    ASSERT_TRUE(server.is_open());
    ASSERT_TRUE(client.set_nodelay(true));
    const Bytes out{1, 2, 3, 4, 5};
    ASSERT_TRUE(client.write_all(out));
    // read_exact fills the whole buffer, so its size of 5 sets how many bytes are awaited.
    Bytes in(5);
    ASSERT_TRUE(server.read_exact(in));
    EXPECT_EQ(in, out);
    ASSERT_TRUE(server.write_all(out));
    ASSERT_TRUE(client.read_exact(in));
    EXPECT_EQ(in, out);
}

TEST(TcpStreamConnect, TriesEveryResolvedAddress) {
    // The listener serves IPv4 only; "localhost" may resolve to ::1 first.
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    auto client = TcpStream::connect(fmt::format("localhost:{}", listener->port()));
    ASSERT_TRUE(client) << client.error().message;
    // The system completes the connection from the listener's queue, so connecting first and
    // accepting afterwards works on a single thread.
    EXPECT_TRUE(listener->accept(10s));
}

TEST(TcpStreamConnect, RefusedConnectionCarriesSystemText) {
    // The port is taken from a real listener that is closed at the end of the block, which leaves
    // a number nobody is listening on.
    std::uint16_t port = 0;
    {
        auto listener = TcpListener::bind_loopback();
        ASSERT_TRUE(listener);
        port = listener->port();
    }
    auto client = TcpStream::connect(fmt::format("127.0.0.1:{}", port));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, IoErrorKind::Other);
    EXPECT_NE(client.error().code, 0);
    EXPECT_FALSE(client.error().message.empty());
}

TEST(TcpStreamConnect, MalformedAddressIsRefusedBeforeResolving) {
    auto client = TcpStream::connect("no-port-here");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, IoErrorKind::InvalidInput);
}

TEST(TcpStreamRead, OrderlyCloseInsideExactReadNamesUnfilledBuffer) {
    auto [client, server] = loopback_pair();
    // Two bytes followed by a close leave a four-byte read half filled, so the result must be an
    // end-of-stream error and not a short success.
    const Bytes partial{9, 9};
    ASSERT_TRUE(server.write_all(partial));
    server.close();
    Bytes in(4);
    auto read = client.read_exact(in);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(read.error().message, "failed to fill whole buffer");
    EXPECT_FALSE(read.error().is_retryable());
}

TEST(TcpStreamRead, ExpiredReadTimeoutIsRetryable) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(client.set_read_timeout(50ms));
    Bytes in(4);
    // The clock starts before the read, so the measured time covers the whole 50 ms wait.
    const auto started = std::chrono::steady_clock::now();
    auto read = client.read_exact(in);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is_retryable()) << read.error().message;
    // The time-out is the behaviour here: it must not return before it expired
    // (a little slack for coarse system timers).
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
}

TEST(TcpStreamRead, ResumableReadKeepsBytesAcrossTimeout) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(client.set_read_timeout(50ms));
    ASSERT_TRUE(server.write_all(Bytes{1, 2, 3}));
    Bytes in(6);
    // The count lives with the caller, so the time-out after three bytes leaves it at 3 and the
    // second call goes on at in[3]. Starting again at 0 would overwrite 1, 2, 3 and then wait for
    // bytes that never come.
    std::size_t filled = 0;
    auto first = client.read_exact_resumable(in, filled);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_retryable());
    EXPECT_EQ(filled, 3u);
    ASSERT_TRUE(server.write_all(Bytes{4, 5, 6}));
    ASSERT_TRUE(client.read_exact_resumable(in, filled));
    EXPECT_EQ(in, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(TcpStreamRead, ZeroTimeoutIsRefused) {
    auto [client, server] = loopback_pair();
    auto set = client.set_read_timeout(0ms);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, IoErrorKind::InvalidInput);
    // Having no time-out is asked for with nullopt, which stays valid after the refused zero.
    EXPECT_TRUE(client.set_read_timeout(std::nullopt));
}

TEST(TcpStreamRead, NonBlockingModeReportsWouldBlockAndCanBeSwitchedBack) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(client.set_nonblocking(true));
    std::array<std::uint8_t, 8> buf{};
    // Nothing has been sent, so both peek and read must return at once with WouldBlock and not
    // wait.
    auto peeked = client.peek(buf);
    ASSERT_FALSE(peeked);
    EXPECT_EQ(peeked.error().kind, IoErrorKind::WouldBlock);
    auto read = client.read(buf);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::WouldBlock);

    ASSERT_TRUE(client.set_nonblocking(false));
    std::thread late([&server] {
        std::this_thread::sleep_for(100ms);
        (void)server.write_all(Bytes{7});
    });
    std::array<std::uint8_t, 1> one{};
    auto blocking = client.read_exact(one);  // waits for the late byte instead of failing
    // Join before any ASSERT: a failing ASSERT returns from the test, and destroying a thread that
    // is still joinable terminates the process.
    late.join();
    ASSERT_TRUE(blocking) << blocking.error().message;
    EXPECT_EQ(one[0], 7);
}

TEST(TcpStreamRead, PeekLeavesBytesInTheStream) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(server.write_all(Bytes{1, 2, 3, 4}));
    std::array<std::uint8_t, 4> buf{};
    std::size_t peeked = 0;
    // A peek may see only part of the data, and since it consumes nothing the next one starts
    // again at the first byte. The count is therefore replaced, not added up, for up to 200 tries
    // 5 ms apart.
    for (int attempt = 0; attempt < 200 && peeked < 4; ++attempt) {
        auto got = client.peek(buf);
        ASSERT_TRUE(got);
        peeked = *got;
        if (peeked < 4) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(peeked, 4u);
    std::array<std::uint8_t, 4> again{};
    ASSERT_TRUE(client.read_exact(again));
    EXPECT_EQ(buf, again);
}

TEST(TcpStreamClose, ShutdownEndsThePeersStream) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(client.shutdown());
    std::array<std::uint8_t, 1> buf{};
    auto got = server.read(buf);
    // An orderly end of stream is a successful read of 0 bytes, not an error.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST(TcpStreamClose, HalfCloseStillReceives) {
    auto [client, server] = loopback_pair();
    // Only the sending direction ends here: the server reads end of stream, yet its later byte 42
    // still reaches the client.
    ASSERT_TRUE(client.shutdown_write());
    std::array<std::uint8_t, 1> buf{};
    auto got = server.read(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    ASSERT_TRUE(server.write_all(Bytes{42}));
    ASSERT_TRUE(client.read_exact(buf));
    EXPECT_EQ(buf[0], 42);
}

TEST(TcpStreamClose, ResetIsABrokenStreamNotATimeout) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(server.set_reset_on_close());
    server.close();
    // The limit keeps a missed reset from hanging the test; such a miss would then show up as a
    // retryable time-out and fail the last check.
    ASSERT_TRUE(client.set_read_timeout(5s));
    std::array<std::uint8_t, 4> buf{};
    auto read = client.read_exact(buf);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().is_retryable()) << read.error().message;
}

TEST(TcpStreamClose, WriteToVanishedPeerFailsInsteadOfKillingTheProcess) {
    auto [client, server] = loopback_pair();
    ASSERT_TRUE(server.set_reset_on_close());
    server.close();
    const Bytes chunk(64 * 1024, 0xAB);
    // A default status has to count as success, or the loop would not run and the test would pass
    // without a write.
    IoStatus status;
    // The first writes may succeed because the system only buffers them. Up to 100 chunks of 64
    // KiB, 6.25 MiB in all, give the reset time to surface as an error.
    for (int i = 0; i < 100 && status; ++i) status = client.write_all(chunk);
    EXPECT_FALSE(status);
}

TEST(TcpStreamMove, MovedStreamOwnsTheSocket) {
    auto [client, server] = loopback_pair();
    TcpStream moved(std::move(client));
    EXPECT_FALSE(client.is_open());
    ASSERT_TRUE(moved.is_open());
    // Assigning an empty stream must close the socket held until now, which the server sees as end
    // of stream.
    moved = TcpStream();  // closes
    std::array<std::uint8_t, 1> buf{};
    auto got = server.read(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST(TcpListenerAccept, TimesOutWithoutConnection) {
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    // The listener reports the port it was actually given, so 0 would mean that it was never
    // looked up.
    EXPECT_NE(listener->port(), 0);
    auto accepted = listener->accept(50ms);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind, IoErrorKind::TimedOut);
}

}  // namespace
}  // namespace kest::platform
