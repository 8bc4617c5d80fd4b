#include "scrcpy/session/device_connect.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_device_server.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

// A loopback port on which nothing listens.
std::string unused_address() {
    auto listener = platform::TcpListener::bind_loopback();
    EXPECT_TRUE(listener);
    const auto port = listener->port();
    listener->close();
    return fmt::format("127.0.0.1:{}", port);
}

TEST(FormatBudget, ShowsDurationsTheWayErrorTextsDo) {
    const std::pair<int, const char*> cases[] = {
        {10'000, "10s"}, {2'500, "2.5s"}, {1'250, "1.25s"}, {300, "300ms"}, {1'001, "1.001s"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_budget(std::chrono::milliseconds(ms)), text) << ms;
}

TEST(ConnectWithHandshake, DeviceThatNeverSendsTheByteSpendsTheBudget) {
    auto server = test::FakeDeviceServer::start({}, test::Script());
    auto socket = connect_with_handshake(server->address(), "s", "video", 2500ms);
    ASSERT_FALSE(socket);
    const std::string text = socket.error().debug();
    const std::regex expected(R"(Failed to read 1-byte handshake from video stream \(127\.0\.0\.1:\d+\) after 2\.5s )"
                              R"(\((\d+) attempts\): Some\(Read handshake failed: .+\))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, expected)) << text;
    // Each attempt waits 1 s for the byte, then pauses 100 ms.
    EXPECT_GE(std::stoi(match[1]), 2);
    EXPECT_LE(std::stoi(match[1]), 3);
}

TEST(ConnectWithHandshake, NothingListeningRetriesUntilTheBudgetIsSpent) {
    const std::string address = unused_address();
    const auto start = std::chrono::steady_clock::now();
    auto socket = connect_with_handshake(address, "s", "audio", 500ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(socket);
    const std::string text = socket.error().debug();
    const std::regex expected("Failed to read 1-byte handshake from audio stream \\(" + address +
                              "\\) after 500ms \\((\\d+) attempts\\): Some\\(TCP connect failed: .+\\)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, expected)) << text;
    EXPECT_GE(std::stoi(match[1]), 2);
}

TEST(ConnectWithRetry, NothingListeningFailsWithTheLastError) {
    const std::string address = unused_address();
    auto socket = connect_with_retry(address, 300ms);
    ASSERT_FALSE(socket);
    const std::regex expected("Failed to connect to " + address + " after 300ms: Some\\(.+\\)");
    EXPECT_TRUE(std::regex_match(socket.error().debug(), expected)) << socket.error().debug();
}

TEST(ConnectWithRetry, ConnectsWhenTheServerListens) {
    auto server = test::FakeDeviceServer::start({test::Script()});
    auto socket = connect_with_retry(server->address(), 3s);
    ASSERT_TRUE(socket) << socket.error().debug();
    EXPECT_TRUE(server->connection(0));
}

}  // namespace
}  // namespace kest
