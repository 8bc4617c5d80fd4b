/*
 * Checks how a control channel passes queued messages to a device socket through a worker thread,
 * and what senders are told once either end is gone. Tests that need a peer open the channel on a
 * loopback connection, send, and then watch the bytes or the close seen by the peer, the shared
 * running flag and the captured log. The worker runs on its own thread, so its effects are awaited
 * or the worker is joined before they are checked. A failed write clears the flag and logs one
 * warning; a requested shutdown logs nothing.
 */
#include "scrcpy/control/control_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_device_server.h"
#include "support/log_capture.h"

namespace kest::control {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::LogCapture;
using test::LogLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Log checks filter on this target, so lines logged under other targets do not upset the exact
// counts.
constexpr const char* kSessionTarget = "Kest-Session";

RunningFlag make_running() { return make_running_flag(); }

// Polls every 5 ms. The condition is tested before the deadline, so it runs at least once and may
// have side effects, such as sending a message on each try. The limit is only a ceiling against
// hanging; a passing test returns as soon as the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// An error result matches neither true nor false, so a check for false also proves that no error
// was returned.
bool answered(const Result<bool>& result, bool expected) { return result.has_value() && *result == expected; }

// More than the loopback connection buffers can take: a peer that reads
// nothing keeps the worker inside this write.
Bytes flood() { return Bytes(32u << 20, 0x5A); }

LogLine warn_line(const std::string& message) { return {kSessionTarget, message, "warn"}; }

class ControlChannelTest : public ::testing::Test {
protected:
    // Built anew for each test; tests that loop over cases clear it at the start of each pass.
    LogCapture logs_;
};

TEST_F(ControlChannelTest, WritesMessagesWholeAndInOrder) {
    auto server = test::FakeDeviceServer::start({});
    auto running = make_running();
    ControlChannel channel = ControlChannel::open("dev1", running, server->connect());
    ASSERT_TRUE(channel.has_queue());

    const auto bytes_of = [](const ControlMessage& m) { return Bytes(m.begin(), m.end()); };
    // The mix covers an empty message, which is accepted but adds no bytes, and one of 100,000
    // bytes. The stream must hold 1 + 0 + 10 + 100,000 + 6 = 100,017 bytes with nothing between
    // the messages.
    const std::vector<Bytes> messages = {bytes_of(encode_reset_video()), Bytes{}, bytes_of(encode_inject_text("hello")),
                                         Bytes(100'000, 0xA5), bytes_of(encode_resize_display(1080, 2400, true))};
    Bytes expected;
    for (const auto& m : messages) {
        EXPECT_TRUE(answered(channel.send_control(m), true));
        expected.insert(expected.end(), m.begin(), m.end());
    }
    auto connection = server->connection(0);
    ASSERT_TRUE(connection);
    // A send only queues the message, so the bytes arrive later; waiting for the full count avoids
    // comparing a partial stream.
    ASSERT_TRUE(connection->wait_received(expected.size()));
    EXPECT_EQ(connection->received(), expected);
    EXPECT_TRUE(running->load());
    EXPECT_THAT(logs_.lines(kSessionTarget), IsEmpty());
}

// False means "not sent, and nothing to report". It must come without a log line whether the queue
// is absent, the flag is down, or both, and for an empty message too.
TEST_F(ControlChannelTest, AnswersFalseSilentlyWithoutAQueueOrOnceStopped) {
    struct Case {
        const char* name;
        bool with_queue;
        bool running;
    };
    for (const Case& c : {Case{"no control stream", false, true}, Case{"session stopped", true, false},
                          Case{"stopped, no control stream", false, false}}) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        auto server = test::FakeDeviceServer::start({});
        auto running = make_running_flag(c.running);
        ControlChannel channel = c.with_queue ? ControlChannel::open("dev1", running, server->connect())
                                              : ControlChannel("dev1", running);
        EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
        EXPECT_TRUE(answered(channel.send_control({}), false));
        EXPECT_THAT(logs_.lines(kSessionTarget), IsEmpty());
    }
}

TEST_F(ControlChannelTest, FullQueueDropsWithOneWarningEachUntilTheWorkerFails) {
    auto [client, device] = test::loopback_pair();
    auto running = make_running();
    // A write time-out long enough to fill the queue while the worker is stalled.
    ControlChannel channel = ControlChannel::open("dev7", running, std::move(client), 2s);

    // Step one stalls the worker: the device end never reads, so this write cannot finish and
    // later messages stay in the queue.
    ASSERT_TRUE(answered(channel.send_control(flood()), true));
    // Once bytes arrive, the worker holds the flood in its write and the
    // queue is empty again.
    ASSERT_TRUE(device.set_read_timeout(10s));
    // Peeking waits for the first byte without consuming it, and the read time-out turns a worker
    // that never writes into a failure instead of a hang.
    std::uint8_t probe = 0;
    ASSERT_TRUE(device.peek({&probe, 1}));

    // With the flood already taken off the queue, exactly the queue's capacity of 512 small
    // messages fits. Message 513 is the first to be dropped.
    for (std::size_t i = 0; i < kControlQueueCapacity; ++i) {
        ASSERT_TRUE(answered(channel.send_control(encode_back_or_screen_on(1)), true)) << i;
    }
    EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
    EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
    // Two drops must give two identical lines: the warning is neither merged nor limited to the
    // first drop.
    const auto full = warn_line("[dev7] Control queue full (512 msgs buffered), dropping packet");
    EXPECT_THAT(logs_.lines(kSessionTarget), ElementsAre(full, full));

    // The stalled write gives up after its 2 s time-out and the flag falls; 30 s leaves room for a
    // slow machine.
    ASSERT_TRUE(eventually([&] { return !running->load(); }, 30s));
    const auto lines = logs_.lines(kSessionTarget);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].level, "warn");
    EXPECT_THAT(lines[2].message, MatchesRegex("\\[dev7\\] Control socket write failed \\(.+\\); closing control worker"));

    // The flag is looked at before the queue matters: a send after the failure answers false
    // without adding a fourth line.
    EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
    EXPECT_EQ(logs_.lines(kSessionTarget).size(), 3u);
    channel.stop();
}

TEST_F(ControlChannelTest, StalledDeviceEndsTheWorkerAfterTheWriteTimeOut) {
    auto [client, device] = test::loopback_pair();
    auto running = make_running();
    ControlChannel channel = ControlChannel::open("dev2", running, std::move(client));
    // Taken before the flood is sent, so the measured time includes the whole wait inside the
    // write.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(answered(channel.send_control(flood()), true));

    ASSERT_TRUE(eventually([&] { return !running->load(); }, 20s));
    // The time-out is the behaviour here, so it gets a lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    // The flag and the log line are separate effects of the worker, so the line is awaited by
    // itself before it is read.
    ASSERT_TRUE(logs_.wait_for([](const LogLine& l) { return l.target == kSessionTarget && l.level == "warn"; }));
    EXPECT_THAT(logs_.lines(kSessionTarget)[0].message,
                MatchesRegex("\\[dev2\\] Control socket write failed \\(.+\\); closing control worker"));
    channel.stop();
}

TEST_F(ControlChannelTest, DeviceClosingTheConnectionEndsTheWorker) {
    // An orderly close and a reset reach the writer differently, yet both must end in the same
    // single warning and a cleared flag.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        logs_.clear();
        auto [client, device] = test::loopback_pair();
        auto running = make_running();
        ControlChannel channel = ControlChannel::open("dev3", running, std::move(client));
        if (reset) {
            ASSERT_TRUE(device.set_reset_on_close());
        } else {
            ASSERT_TRUE(device.shutdown());
        }
        device.close();

        // The first write after an orderly close may still be accepted
        // locally; the peer's reset then fails a later one.
        ASSERT_TRUE(eventually([&] {
            (void)channel.send_control(encode_inject_text("x"));
            // The answer to each send is ignored, as it may change at any moment while the worker
            // is failing; the flag decides when to stop.
            return !running->load();
        }));
        // After the join the worker can log nothing more, so a count of exactly one is final even
        // though many messages may have been sent.
        channel.join_worker();
        const auto lines = logs_.lines(kSessionTarget);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0].message,
                    MatchesRegex("\\[dev3\\] Control socket write failed \\(.+\\); closing control worker"));
        EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
    }
}

TEST_F(ControlChannelTest, ShutdownEndsAWaitingWorkerAndLaterSendsAnswerFalse) {
    auto server = test::FakeDeviceServer::start({});
    auto running = make_running();
    ControlChannel channel = ControlChannel::open("dev4", running, server->connect());
    ASSERT_TRUE(answered(channel.send_control(encode_reset_video()), true));
    auto connection = server->connection(0);
    ASSERT_TRUE(connection);
    // Once the single byte of this message has arrived, the worker has nothing left to write and
    // goes back to waiting on the queue, which is the state to be ended here.
    ASSERT_TRUE(connection->wait_received(1));

    // The flag goes down first, then the queue closes, and the join comes last because it needs a
    // worker that has been told to end.
    running->store(false);
    channel.close_queue();
    channel.join_worker();
    EXPECT_TRUE(connection->wait_peer_closed()) << "the worker closes its socket on the way out";
    EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
    channel.stop();  // again: nothing left to do
    EXPECT_THAT(logs_.lines(kSessionTarget), IsEmpty());
}

TEST_F(ControlChannelTest, DroppedSenderEndsTheWorkerEvenWhileRunning) {
    // The queue's disconnection alone ends the loop; it does not wait for the flag.
    auto server = test::FakeDeviceServer::start({});
    auto running = make_running();
    auto [sender, receiver] = bounded<ControlMessage>(kControlQueueCapacity);
    // Queued before the thread starts, so the worker finds a message waiting as well as a queue
    // that soon loses its sender.
    sender.try_send(encode_reset_video());
    std::thread worker(control_worker_main, std::move(receiver), "dev5", running, server->connect());
    { ControlSender dropped = std::move(sender); }
    worker.join();
    auto connection = server->connection(0);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->wait_peer_closed());
    // The flag stays up because a vanished sender is not a failure of the connection.
    EXPECT_TRUE(running->load()) << "only a failed write clears the flag";
}

TEST_F(ControlChannelTest, WorkerGoneWhileRunningIsAnErrorOnceThenFalse) {
    auto running = make_running();
    auto [sender, receiver] = bounded<ControlMessage>(kControlQueueCapacity);
    { ControlReceiver gone = std::move(receiver); }
    // The receiver is already destroyed and the channel gets an empty thread object, which
    // imitates a worker that ended without clearing the flag.
    ControlChannel channel("dev6", running, std::move(sender), NamedThread{});

    // The first send finds the flag up but the queue disconnected, reports that as an error and
    // clears the flag. The next send sees the flag down and answers the usual silent false.
    auto first = channel.send_control(encode_reset_video());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().debug(), "Control worker disconnected");
    EXPECT_FALSE(running->load());
    EXPECT_TRUE(answered(channel.send_control(encode_reset_video()), false));
    EXPECT_THAT(logs_.lines(kSessionTarget), IsEmpty());
}

}  // namespace
}  // namespace kest::control
