// Synchronous calls through the C interface, byte for byte as the host sees them.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_host.h"
#include "kest_lib_corvane.h"

namespace kest::test {
namespace {

// Ends with an open quote; missing_session adds the id and the closing quote.
constexpr std::string_view kMissing = "No active Kest Scrcpy session with id '";

// The id's bytes go in unaltered, so a non-ASCII id is expected back exactly as it was sent.
Bytes missing_session(std::string_view id) { return error_reply(std::string(kMissing) + std::string(id) + "'"); }

// Takes ints so that literals such as 0xFF need no cast; each is narrowed to its low eight bits.
Bytes hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

struct SyncCase {
    // Also becomes the test's name suffix, so it must be unique within the suite and hold only
    // characters GoogleTest accepts in a name.
    const char* name;
    std::int32_t func_id;
    Request request;
    Bytes expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure instead
// of a raw dump of the struct.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncReply : public ::testing::TestWithParam<SyncCase> {
protected:
    void SetUp() override { FakeHost::install(); }
};

TEST_P(SyncReply, IsByteExact) {
    const SyncCase& c = GetParam();
    // Compares the whole reply, so a missing or surplus trailing byte fails as well as a wrong
    // one.
    EXPECT_EQ(FakeHost::call_sync(c.func_id, c.request), c.expected);
}

// Only the data length takes part in the end check: spare capacity is fine.
TEST_P(SyncReply, AcceptsCapacityBeyondLength) {
    const SyncCase& c = GetParam();
    EXPECT_EQ(FakeHost::call_sync(c.func_id, c.request, 23), c.expected);
}

// Starts a request with the session id; further arguments are chained on in the order they are to
// be written.
Request id(std::string_view session_id) { return Request().string(session_id); }

// No case opens a session first. Calls that need one must therefore answer with the
// missing-session error, while greeting, closing and the two has-queries still succeed.
INSTANTIATE_TEST_SUITE_P(
    Unregistered, SyncReply,
    ::testing::Values(
        SyncCase{"GreetWorld", 1, id("World"),
                 hex({0x00, 0x0D, 0x00, 0x00, 0x00, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x2C, 0x20, 0x57, 0x6F, 0x72, 0x6C,
                      0x64, 0x21})},
        SyncCase{"GreetEmpty", 1, id(""),
                 hex({0x00, 0x08, 0x00, 0x00, 0x00, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x2C, 0x20, 0x21})},
        SyncCase{"CloseIsPlainSuccess", 4, id("abc"), hex({0x00})},
        SyncCase{"HasSessionIsPlainFalse", 8, id("abc"), hex({0x00, 0x00})},
        SyncCase{"HasFirstFrameIsPlainFalse", 7, id("abc"), hex({0x00, 0x00})},
        SyncCase{"GetDimensions", 6, id("abc"), missing_session("abc")},
        SyncCase{"GetDimensionsEmptyId", 6, id(""), missing_session("")},
        SyncCase{"ResetVideo", 9,
                 id("abc"),
                 [] {
                     // Spelled out without missing_session, so the error layout itself is pinned:
                     // status 1, then the text length as four little-endian bytes. The text for
                     // 'abc' has 43 characters, hence 0x2B.
                     Bytes b = hex({0x01, 0x2B, 0x00, 0x00, 0x00});
                     const std::string text = "No active Kest Scrcpy session with id 'abc'";
                     b.insert(b.end(), text.begin(), text.end());
                     return b;
                 }()},
        SyncCase{"ResizeDisplay", 10, id("abc").u16(1080).u16(2400).boolean(false), missing_session("abc")},
        SyncCase{"SendBack", 11, id("abc").u8(1), missing_session("abc")},
        SyncCase{"SendKeycode", 12, id("abc").u8(0).i32(4).i32(0).i32(0), missing_session("abc")},
        SyncCase{"SendRaw", 13, id("abc").byte_list(hex({0xFF, 0x00})), missing_session("abc")},
        SyncCase{"SendRawEmpty", 13, id("abc").byte_list({}), missing_session("abc")},
        SyncCase{"SendScroll", 14, id("abc").i32(1).i32(2).u16(3).u16(4).f32(16.0f).f32(-16.0f).i32(0),
                 missing_session("abc")},
        SyncCase{"SendText", 15, id("abc").string("h\xC3\xA9llo"), missing_session("abc")},
        SyncCase{"SendTouch", 16, id("abc").u8(0).i64(-1).i32(-1).i32(5).u16(1080).u16(2400).f32(0.5f).i32(0).i32(1),
                 missing_session("abc")},
        SyncCase{"SetVolume", 17, id("abc").f32(1.0f), missing_session("abc")},
        SyncCase{"StartApp", 18, id("abc").string("org.example"), missing_session("abc")},
        SyncCase{"StartRecording", 19, id("abc").string("/tmp/x.mp4"), missing_session("abc")},
        SyncCase{"StopRecording", 20, id("abc"), missing_session("abc")},
        SyncCase{"NonAsciiIdIsKeptByteForByte", 6, id("\xE2\x82\xAC"), missing_session("\xE2\x82\xAC")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContentHash, IsTheInterfaceValueBeforeAndAfterCalls) {
    EXPECT_EQ(kest_content_hash(), 416484192);
    FakeHost::install();
    (void)FakeHost::call_sync(1, Request().string("x"));
    EXPECT_EQ(kest_content_hash(), 416484192);
}

// Closing an unknown id is a success, so a repeated close gives the same single zero byte.
TEST(Close, TwiceOnTheSameIdStaysPlainSuccess) {
    FakeHost::install();
    EXPECT_EQ(FakeHost::call_sync(4, Request().string("twice")), hex({0x00}));
    EXPECT_EQ(FakeHost::call_sync(4, Request().string("twice")), hex({0x00}));
}

TEST(Buffers, ResizeKeepsTheRequestBytes) {
    FakeHost::install();
    const Bytes request = Request().string("World").bytes();
    std::uint8_t* buffer = kest_buffer_new(4);
    std::copy_n(request.begin(), 4, buffer);
    // The result replaces the old pointer, since a resize may move the block. The greeting comes
    // out right only if the four bytes written before it survive.
    buffer = kest_buffer_resize(buffer, 4, 64);
    std::copy(request.begin() + 4, request.end(), buffer + 4);
    // Capacity and length are separate arguments: 64 bytes are allocated, but only request.size()
    // of them hold the request.
    const KestSyncReply reply = kest_dispatch_sync(1, buffer, 64, static_cast<std::int32_t>(request.size()));
    // Copied out first, because the reply's memory is released before the reader runs.
    const Bytes bytes(reply.ptr, reply.ptr + reply.len);
    kest_reply_free(reply.ptr, reply.len);
    ReplyReader reader(bytes);
    EXPECT_EQ(reader.u8(), std::optional<std::uint8_t>(0));
    EXPECT_EQ(reader.string(), std::optional<std::string>("Hello, World!"));
}

TEST(Buffers, FreeingAnUnusedBufferIsFine) {
    kest_buffer_free(kest_buffer_new(16), 16);
    // A zero-sized buffer must also survive the round trip, with the same size given to both
    // calls.
    kest_buffer_free(kest_buffer_new(0), 0);
}

// Several host threads call at once; each gets its own whole reply.
TEST(Concurrency, ParallelGreetsGetTheirOwnReplies) {
    // Installed once, before any thread starts, so the threads only make calls.
    FakeHost::install();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run; wrong is shared,
        // hence atomic.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                // Names such as "t2-17" are unique across threads and rounds, so a reply delivered
                // to the wrong caller shows up as a mismatch.
                const std::string name = fmt::format("t{}-{}", t, i);
                const Bytes reply = FakeHost::call_sync(1, Request().string(name));
                ReplyReader reader(reply);
                // The status byte must be read before the string, and || guarantees that order.
                if (reader.u8() != std::optional<std::uint8_t>(0) ||
                    reader.string() != std::optional<std::string>("Hello, " + name + "!")) {
                    ++wrong;
                }
            }
        });
    }
    // Joining comes before the count is read, and destroying a thread that is still joinable would
    // terminate the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kest::test
