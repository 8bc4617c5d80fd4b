// Asynchronous calls and the log stream, through the C interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/api_ids.h"
#include "support/fake_device_server.h"
#include "support/fake_host.h"

namespace kest::test {
namespace {

using api::kCreateLogStream;
using api::kLibraryInit;
using api::kResizeDisplay;
// Wait used where a test expects a port to stay silent. Too short a value would let a late extra
// message go unnoticed.
constexpr std::chrono::milliseconds kQuiet{300};

// Builds the exact log text a resize call should produce. The flag is passed as a word, not a
// bool, so that a test states for itself which word a raw byte must turn into.
std::string resize_line(std::string_view id, int w, int h, std::string_view flex) {
    return "scrcpy_resize_display: session_id='" + std::string(id) + "', " + std::to_string(w) + "x" +
           std::to_string(h) + ", is_flex=" + std::string(flex);
}

// Encodes the arguments in call order: id, width, height, flag. The flag goes in as a raw u8 so
// that values such as 2 or 255 can be sent.
Bytes resize_request_bytes(std::string_view id, std::uint16_t w, std::uint16_t h, std::uint8_t flex_byte) {
    return Request().string(id).u16(w).u16(h).u8(flex_byte).bytes();
}

// Used to trigger one log line. The ids name no open session, and the line is expected all the
// same, so the reply is ignored. Capacity and data length both equal the encoded size.
void resize(std::string_view id, std::uint16_t w, std::uint16_t h, std::uint8_t flex_byte = 0) {
    const Bytes bytes = resize_request_bytes(id, w, h, flex_byte);
    (void)FakeHost::call_sync_raw(kResizeDisplay, bytes, static_cast<std::int32_t>(bytes.size()),
                                  static_cast<std::int32_t>(bytes.size()));
}

// The teardown check applies to every test on this fixture: whatever else a test looks at, none of
// the posts may have been malformed.
class Async : public ::testing::Test {
protected:
    void SetUp() override { FakeHost::install(); }
    void TearDown() override { EXPECT_THAT(FakeHost::malformed_posts(), ::testing::IsEmpty()); }
};

TEST_F(Async, LibraryInitPostsTheSuccessByteEveryTime) {
    const std::int64_t port = FakeHost::fresh_port();
    // All three calls share one port, and each reply is taken before the next call, so a missing
    // reply shows up in its own round.
    for (int i = 0; i < 3; ++i) {
        FakeHost::call_async(kLibraryInit, port, Request());
        EXPECT_EQ(FakeHost::next_message(port), Bytes{0});
    }
    // Three calls must give three messages; a fourth would mean that one call replied twice.
    EXPECT_EQ(FakeHost::next_message(port, kQuiet), std::nullopt);
}

// Pairs the text sent as the stream sink with the number it must be read as.
struct PortText {
    const char* name;
    const char* text;
    std::int64_t port;
};

void PrintTo(const PortText& c, std::ostream* os) { *os << c.name; }

class LogStreamPort : public ::testing::TestWithParam<PortText> {
protected:
    void SetUp() override { FakeHost::install(); }
};

// The port travels as decimal text, so the test asks for a stream, logs one line and looks for it
// on the numeric port. A misread number would send the item elsewhere and leave this port without
// it.
TEST_P(LogStreamPort, BindsTheStreamToThePort) {
    const std::int64_t reply_port = FakeHost::fresh_port();
    FakeHost::call_async(kCreateLogStream, reply_port, Request().string(GetParam().text));
    ASSERT_EQ(FakeHost::next_message(reply_port), Bytes{0});
    resize("bound", 1, 2);
    // Run in one process, an earlier case may have bound the same port: its end comes first.
    auto item = FakeHost::next_message(GetParam().port);
    while (item == Bytes{2}) item = FakeHost::next_message(GetParam().port);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(decode_log_item(*item), (LogItem{"Kest-Scrcpy", resize_line("bound", 1, 2, "false"), "info"}));
}

// Covers an optional sign and both ends of the int64 range. The first values beyond those ends are
// refused, as the BadStreamSink cases in fatal_requests_test.cpp check.
INSTANTIATE_TEST_SUITE_P(Texts, LogStreamPort,
                         ::testing::Values(PortText{"Plain", "12345", 12345}, PortText{"LeadingPlus", "+12345", 12345},
                                           PortText{"Negative", "-7", -7},
                                           PortText{"Largest", "9223372036854775807", INT64_MAX},
                                           PortText{"Smallest", "-9223372036854775808", INT64_MIN}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening a second stream replaces the first. The first port must receive its end message, the
// single byte 2, before the second caller gets its reply, so a caller that has its reply knows the
// old stream is finished.
TEST_F(Async, SecondStreamEndsTheFirstBeforeItsReply) {
    const std::int64_t first = FakeHost::fresh_port();
    const std::int64_t second = FakeHost::fresh_port();
    const std::int64_t reply = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(first, FakeHost::fresh_port()));
    ASSERT_TRUE(FakeHost::open_log_stream(second, reply));

    // Reading ports one by one would lose the order between them, so the test takes the list of
    // posts across ports and compares positions in it.
    const auto posts = FakeHost::all_posts();
    const auto end_of_first = std::find_if(posts.begin(), posts.end(), [&](const Posted& p) {
        return p.port == first && p.bytes == Bytes{2};
    });
    const auto second_reply =
        std::find_if(posts.begin(), posts.end(), [&](const Posted& p) { return p.port == reply; });
    // Both searches must have succeeded before the positions are compared, since the distance to
    // end() would pass for a real index.
    ASSERT_NE(end_of_first, posts.end());
    ASSERT_NE(second_reply, posts.end());
    EXPECT_LT(end_of_first - posts.begin(), second_reply - posts.begin());

    resize("after", 3, 4);
    const auto item = FakeHost::next_message(second);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(decode_log_item(*item)->message, resize_line("after", 3, 4, "false"));
    // The first stream got its end and nothing after it.
    EXPECT_EQ(FakeHost::next_message(first), Bytes{2});
    EXPECT_EQ(FakeHost::next_message(first, kQuiet), std::nullopt);
}

// No silence check is needed: if old lines were replayed, "early" would arrive first, and the
// first item read here must be "late".
TEST_F(Async, LinesBeforeTheStreamAreNotReplayed) {
    resize("early", 5, 6);
    const std::int64_t stream = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(stream, FakeHost::fresh_port()));
    resize("late", 7, 8);
    const auto item = FakeHost::next_message(stream);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(decode_log_item(*item)->message, resize_line("late", 7, 8, "false"));
}

// The host refuses one post and then accepts again. A single refusal must not end the stream, so
// the line logged afterwards still has to arrive on the same port.
TEST_F(Async, RefusedItemsAreDroppedAndTheStreamStays) {
    const std::int64_t stream = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(stream, FakeHost::fresh_port()));
    FakeHost::refuse_posts(true);
    resize("refused", 1, 1);
    FakeHost::refuse_posts(false);
    resize("accepted", 2, 2);
    std::vector<std::string> messages;
    for (int i = 0; i < 2; ++i) {
        const auto item = FakeHost::next_message(stream);
        ASSERT_TRUE(item.has_value());
        messages.push_back(decode_log_item(*item)->message);
    }
    // Both texts are expected, in order, so the fake host keeps a post on record even when it
    // refuses it. The second entry shows that the stream survived.
    EXPECT_THAT(messages, ::testing::ElementsAre(resize_line("refused", 1, 1, "false"),
                                                 resize_line("accepted", 2, 2, "false")));
}

// The flag byte is tested against zero, not against 1: 0 logs "false", while 1, 2 and 255 all log
// "true". The items are compared in the order of the calls.
TEST_F(Async, BoolBytesOtherThanZeroAreTrue) {
    const std::int64_t stream = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(stream, FakeHost::fresh_port()));
    for (std::uint8_t flex : {0, 1, 2, 255}) resize("flex", 9, 9, flex);
    std::vector<std::string> messages;
    for (int i = 0; i < 4; ++i) {
        const auto item = FakeHost::next_message(stream);
        ASSERT_TRUE(item.has_value());
        messages.push_back(decode_log_item(*item)->message);
    }
    EXPECT_THAT(messages, ::testing::ElementsAre(resize_line("flex", 9, 9, "false"), resize_line("flex", 9, 9, "true"),
                                                 resize_line("flex", 9, 9, "true"),
                                                 resize_line("flex", 9, 9, "true")));
}

TEST_F(Async, ConnectLogsItsCallAndFailure) {
    const std::int64_t stream = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(stream, FakeHost::fresh_port()));
    // The device answers, but the engine handle is refused: a quick failure.
    auto server = FakeDeviceServer::start({Script().handshake(), Script()});
    // The arguments are, in order, session id, engine handle, host, port, video, audio and
    // control, as the log line below spells them out. Handle 0 breaks the "must be > 0" rule,
    // which makes the call fail.
    const Bytes reply = FakeHost::call_sync(5, Request()
                                                   .string("s1")
                                                   .i64(0)
                                                   .string("127.0.0.1")
                                                   .u16(server->port())
                                                   .boolean(true)
                                                   .boolean(false)
                                                   .boolean(true));
    ReplyReader reader(reply);
    // A leading 1 marks an error reply, and the error text follows as a string.
    ASSERT_EQ(reader.u8(), std::optional<std::uint8_t>(1));
    const std::string error = reader.string().value_or("");
    EXPECT_EQ(error, "Invalid engine_handle: 0 (must be > 0)");

    std::vector<LogItem> api_lines;
    // Other targets may log during the connect, so items are read until two lines of the wanted
    // target are found. The loop cannot spin on a silent port, because a missing item ends the
    // test.
    while (api_lines.size() < 2) {
        const auto item = FakeHost::next_message(stream);
        ASSERT_TRUE(item.has_value());
        auto decoded = decode_log_item(*item);
        ASSERT_TRUE(decoded.has_value());
        if (decoded->target == "Kest-Scrcpy") api_lines.push_back(*decoded);
    }
    EXPECT_EQ(api_lines[0],
              (LogItem{"Kest-Scrcpy",
                       fmt::format("scrcpy_connect called: session_id='s1', target=127.0.0.1:{}, video=true, "
                                   "audio=false, control=true, engine_handle=0",
                                   server->port()),
                       "info"}));
    // The logged error must be the very text sent back in the reply, so the two cannot drift
    // apart.
    EXPECT_EQ(api_lines[1], (LogItem{"Kest-Scrcpy", "scrcpy_connect FAILED: session_id='s1', error: " + error, "error"}));
}

// A non-ASCII id: every count on the stream is a byte count.
TEST_F(Async, ItemCountsAreBytes) {
    const std::int64_t stream = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(stream, FakeHost::fresh_port()));
    const std::string id = "\xC3\xA9";  // one character, two bytes
    resize(id, 1, 1);
    const auto item = FakeHost::next_message(stream);
    ASSERT_TRUE(item.has_value());
    const std::string message = resize_line(id, 1, 1, "false");
    // An item is a 0 byte followed by target, message and level, each led by a four-byte
    // little-endian count. "Kest-Scrcpy" has 11 bytes, hence 11, 0, 0, 0.
    Bytes expected{0x00, 11, 0, 0, 0};
    const std::string target = "Kest-Scrcpy";
    expected.insert(expected.end(), target.begin(), target.end());
    // The message is 58 bytes but 57 characters long, since the id takes two bytes, so a character
    // count would fail here. Writing the low byte and three zeros works only while the message
    // stays below 256 bytes.
    expected.push_back(static_cast<std::uint8_t>(message.size()));
    expected.insert(expected.end(), {0, 0, 0});
    expected.insert(expected.end(), message.begin(), message.end());
    expected.insert(expected.end(), {4, 0, 0, 0, 'i', 'n', 'f', 'o'});
    EXPECT_EQ(*item, expected);
}

// Two threads log at the same time, with ids that differ in letter and length. An item mixed from
// both would either fail to decode or give a text outside the allowed set. The order between the
// threads is left open.
TEST_F(Async, TwoThreadsLoggingGiveWholeItems) {
    const std::int64_t stream = FakeHost::fresh_port();
    ASSERT_TRUE(FakeHost::open_log_stream(stream, FakeHost::fresh_port()));
    constexpr int kPerThread = 200;
    const std::string long_a(300, 'a');
    const std::string long_b(500, 'b');
    std::thread a([&] {
        for (int i = 0; i < kPerThread; ++i) resize(long_a, 1, 1);
    });
    std::thread b([&] {
        for (int i = 0; i < kPerThread; ++i) resize(long_b, 2, 2);
    });
    a.join();
    b.join();
    const std::set<std::string> allowed{resize_line(long_a, 1, 1, "false"), resize_line(long_b, 2, 2, "false")};
    // Two threads with 200 calls each must give 400 items; the silence check after the loop rules
    // out extras.
    for (int i = 0; i < 2 * kPerThread; ++i) {
        const auto item = FakeHost::next_message(stream);
        ASSERT_TRUE(item.has_value()) << "item " << i;
        const auto decoded = decode_log_item(*item);
        ASSERT_TRUE(decoded.has_value()) << "item " << i << " is not a whole item";
        EXPECT_TRUE(allowed.contains(decoded->message)) << decoded->message;
    }
    EXPECT_EQ(FakeHost::next_message(stream, kQuiet), std::nullopt);
}

}  // namespace
}  // namespace kest::test
