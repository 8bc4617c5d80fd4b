/*
 * Checks the two connect helpers of a device session against real loopback sockets: one returns as
 * soon as TCP connects, the other also waits for a handshake byte, and both retry until a time
 * budget runs out. The failure tests compare the debug text of the error, cutting the varying
 * attempt count out of it first. Elapsed time and attempt counts are checked as bounds, since they
 * depend on the scheduling of the machine.
 */
#include "scrcpy/session/device_connect.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/fake_device_server.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

// Splits `text` around the attempt count of a handshake budget error: the part
// before "(N attempts): " and the part after it. Fails the test when the text
// has another shape.
struct BudgetText {
    std::string head;
    // Stays -1 when the text has another shape, so the callers' lower bound of 2 attempts fails.
    int attempts = -1;
    std::string tail;
};

BudgetText split_attempts(const std::string& text) {
    BudgetText out;
    const auto open = text.rfind(" (", text.find(" attempts): "));
    const auto close = text.find(" attempts): ");
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    out.head = text.substr(0, open);
    out.attempts = std::stoi(text.substr(open + 2, close - open - 2));
    out.tail = text.substr(close + std::string_view(" attempts): ").size());
    return out;
}

// A loopback port on which nothing listens.
std::string unused_address() {
    auto listener = platform::TcpListener::bind_loopback();
    EXPECT_TRUE(listener);
    // The system picks the port, so it has to be read while the listener is still open.
    const auto port = listener->port();
    listener->close();
    return fmt::format("127.0.0.1:{}", port);
}

TEST(FormatBudget, ShowsDurationsTheWayErrorTextsDo) {
    // Whole seconds lose the fraction, trailing zeros are dropped, and a budget below one second
    // stays in milliseconds.
    const std::pair<int, const char*> cases[] = {
        {10'000, "10s"}, {2'500, "2.5s"}, {1'250, "1.25s"}, {300, "300ms"}, {1'001, "1.001s"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_budget(std::chrono::milliseconds(ms)), text) << ms;
}

TEST(ConnectWithHandshake, DeviceThatNeverSendsTheByteSpendsTheBudget) {
    auto server = test::FakeDeviceServer::start({}, test::Script());
    auto socket = connect_with_handshake(server->address(), "s", "video", 2500ms);
    ASSERT_FALSE(socket);
    const std::string text = socket.error().debug();
    const BudgetText parts = split_attempts(text);
    EXPECT_EQ(parts.head, "Failed to read 1-byte handshake from video stream (" + server->address() + ") after 2.5s")
        << text;
    EXPECT_TRUE(parts.tail.starts_with("Some(Read handshake failed: ") && parts.tail.ends_with(")")) << text;
    // Each attempt waits 1 s for the byte, then pauses 100 ms.
    EXPECT_GE(parts.attempts, 2) << text;
    // Attempts begin at about 0, 1.1 and 2.2 s, so no more than three fit into 2.5 s.
    EXPECT_LE(parts.attempts, 3) << text;
}

TEST(ConnectWithHandshake, NothingListeningRetriesUntilTheBudgetIsSpent) {
    const std::string address = unused_address();
    const auto start = std::chrono::steady_clock::now();
    auto socket = connect_with_handshake(address, "s", "audio", 500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(socket);
    const std::string text = socket.error().debug();
    const BudgetText parts = split_attempts(text);
    EXPECT_EQ(parts.head, "Failed to read 1-byte handshake from audio stream (" + address + ") after 500ms") << text;
    EXPECT_TRUE(parts.tail.starts_with("Some(TCP connect failed: ") && parts.tail.ends_with(")")) << text;
    EXPECT_GE(parts.attempts, 2) << text;
}

TEST(ConnectWithRetry, NothingListeningFailsWithTheLastError) {
    const std::string address = unused_address();
    auto socket = connect_with_retry(address, 300ms);
    ASSERT_FALSE(socket);
    const std::string text = socket.error().debug();
    const std::string head = "Failed to connect to " + address + " after 300ms: Some(";
    // The system's own error text varies, so it only has to be non-empty: the text must be longer
    // than the head plus the closing bracket.
    EXPECT_TRUE(text.starts_with(head) && text.ends_with(")") && text.size() > head.size() + 1) << text;
}

TEST(ConnectWithRetry, ConnectsWhenTheServerListens) {
    auto server = test::FakeDeviceServer::start({test::Script()});
    auto socket = connect_with_retry(server->address(), 3s);
    ASSERT_TRUE(socket) << socket.error().debug();
    EXPECT_TRUE(server->connection(0));
}

}  // namespace
}  // namespace kest
