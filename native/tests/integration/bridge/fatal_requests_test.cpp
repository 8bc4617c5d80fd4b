// Requests outside the interface end the process with a diagnostic and no
// reply. Each case runs in a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "support/fake_host.h"
#include "kest_lib_corvane.h"

namespace kest::test {
namespace {

// The exact code is matched, so a crash or a normal exit in the child fails the case as well.
constexpr int kFatalExit = 70;
constexpr const char* kDiagnostic = "request outside the interface";

enum class Entry { Sync, Async };

// Capacity and data length are kept apart from the bytes so that a case can state sizes that
// disagree with its content. Most cases leave both at -1.
struct FatalCase {
    const char* name;
    Entry entry;
    std::int32_t func_id;
    Bytes bytes;
    std::int32_t capacity;  // -1: the size of bytes
    std::int32_t length;    // -1: the size of bytes
    const char* detail;     // part of the diagnostic
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

// Runs in the child process. With announce on, a reply would leave kAnnounce in the output, which
// is how the parent can tell that none was sent.
void run(const FatalCase& c) {
    FakeHost::install(/*announce=*/true);
    const auto size = static_cast<std::int32_t>(c.bytes.size());
    const std::int32_t capacity = c.capacity < 0 ? size : c.capacity;
    const std::int32_t length = c.length < 0 ? size : c.length;
    if (c.entry == Entry::Sync) {
        (void)FakeHost::call_sync_raw(c.func_id, c.bytes, capacity, length);
    } else {
        std::uint8_t* buffer = kest_buffer_new(capacity);
        // The copy relies on the capacity being at least the number of bytes. It holds for the
        // async cases below, which all leave the capacity at -1.
        std::copy(c.bytes.begin(), c.bytes.end(), buffer);
        kest_dispatch_async(c.func_id, FakeHost::fresh_port(), buffer, capacity, length);
    }
}

class FatalRequest : public ::testing::TestWithParam<FatalCase> {
protected:
    // In this style the child starts the test binary afresh and runs only the one death test, so
    // it does not inherit threads in an unknown state.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(FatalRequest, EndsTheProcessWithoutReply) {
    const FatalCase& c = GetParam();
    // Three things must hold together: the exit code, a diagnostic that names the specific cause,
    // and no sign of a reply.
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(kFatalExit),
                ::testing::AllOf(::testing::HasSubstr(kDiagnostic), ::testing::HasSubstr(c.detail),
                                 ::testing::Not(::testing::HasSubstr(std::string(FakeHost::kAnnounce)))));
}

// Encodes a string argument as a four-byte little-endian count and the bytes, so str("x") is 1, 0,
// 0, 0, 'x'.
Bytes str(std::string_view text) { return Request().string(text).bytes(); }
Bytes cat(Bytes a, std::initializer_list<std::uint8_t> tail) {
    a.insert(a.end(), tail);
    return a;
}

// Each entry point has its own set of ids: 2 and 3 are refused when called synchronously, 1 and 4
// when called asynchronously. Ids 0, -1 and 21 lie outside the table, whose highest id in use is
// 20.
INSTANTIATE_TEST_SUITE_P(
    Ids, FatalRequest,
    ::testing::Values(FatalCase{"SyncZero", Entry::Sync, 0, str("x"), -1, -1, "function id 0"},
                      FatalCase{"SyncNegative", Entry::Sync, -1, str("x"), -1, -1, "function id -1"},
                      FatalCase{"SyncAboveTable", Entry::Sync, 21, str("x"), -1, -1, "function id 21"},
                      FatalCase{"SyncLibraryInit", Entry::Sync, 2, {}, -1, -1, "function id 2"},
                      FatalCase{"SyncCreateLogStream", Entry::Sync, 3, str("1"), -1, -1, "function id 3"},
                      FatalCase{"AsyncGreet", Entry::Async, 1, str("x"), -1, -1, "function id 1"},
                      FatalCase{"AsyncClose", Entry::Async, 4, str("x"), -1, -1, "function id 4"},
                      FatalCase{"AsyncAboveTable", Entry::Async, 21, {}, -1, -1, "function id 21"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case breaks one decoding rule. ShortLaterArgument has a full width, 0x0438 or 1080, but one
// byte of the height. FE FF FF FF is the count -2. C0 AF is an overlong '/', and ED A0 80 encodes
// a surrogate; both are invalid UTF-8. ArgumentsPastDataLength holds nine bytes but declares five,
// so decoding reads beyond the declared end, while LengthBeyondCapacity declares six for a
// five-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Decoding, FatalRequest,
    ::testing::Values(
        FatalCase{"ShortCount", Entry::Sync, 1, {5, 0, 0}, -1, -1, "short request"},
        FatalCase{"ShortString", Entry::Sync, 6, {10, 0, 0, 0, 'a', 'b'}, -1, -1, "short request"},
        FatalCase{"ShortLaterArgument", Entry::Sync, 10, cat(str("id"), {0x38, 0x04, 0x60}), -1, -1,
                  "short request"},
        FatalCase{"NegativeCount", Entry::Sync, 1, {0xFF, 0xFF, 0xFF, 0xFF}, -1, -1, "negative list count"},
        FatalCase{"NegativeByteListCount", Entry::Sync, 13, cat(str("id"), {0xFE, 0xFF, 0xFF, 0xFF}), -1, -1,
                  "negative list count"},
        FatalCase{"InvalidUtf8", Entry::Sync, 1, {2, 0, 0, 0, 0xC3, 0x28}, -1, -1, "UTF-8"},
        FatalCase{"OverlongUtf8", Entry::Sync, 8, {2, 0, 0, 0, 0xC0, 0xAF}, -1, -1, "UTF-8"},
        FatalCase{"SurrogateUtf8", Entry::Sync, 4, {3, 0, 0, 0, 0xED, 0xA0, 0x80}, -1, -1, "UTF-8"},
        FatalCase{"InvalidUtf8InLaterString", Entry::Sync, 15, cat(str("id"), {1, 0, 0, 0, 0xFF}), -1, -1, "UTF-8"},
        FatalCase{"BytesLeftOver", Entry::Sync, 1, cat(str("x"), {0}), -1, -1, "data length"},
        FatalCase{"ArgumentsPastDataLength", Entry::Sync, 1, str("World"), -1, 5, "data length"},
        FatalCase{"LengthBeyondCapacity", Entry::Sync, 1, str("x"), -1, 6, "data length"},
        FatalCase{"EmptyBuffer", Entry::Sync, 1, {}, -1, -1, "short request"},
        FatalCase{"LibraryInitWithArgument", Entry::Async, 2, {0}, -1, -1, "data length"},
        FatalCase{"LogStreamLeftOver", Entry::Async, 3, cat(str("12"), {0}), -1, -1, "data length"},
        FatalCase{"LogStreamShort", Entry::Async, 3, {4, 0, 0, 0, '1'}, -1, -1, "short request"},
        FatalCase{"LogStreamInvalidUtf8", Entry::Async, 3, {1, 0, 0, 0, 0xB5}, -1, -1, "UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

class BadStreamSink : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The request itself is well formed, so decoding succeeds and the process must end over the port
// text alone.
TEST_P(BadStreamSink, EndsTheProcessWithoutReply) {
    const FatalCase c{"sink", Entry::Async, 3, str(GetParam()), -1, -1, "stream sink"};
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(kFatalExit),
                ::testing::AllOf(::testing::HasSubstr(kDiagnostic), ::testing::HasSubstr(c.detail),
                                 ::testing::Not(::testing::HasSubstr(std::string(FakeHost::kAnnounce)))));
}

// Only an optional single sign and ASCII digits within int64 are accepted. The two long numbers
// are each one step beyond the range, and D9 A3 is valid UTF-8 for a digit that is not ASCII.
INSTANTIATE_TEST_SUITE_P(Texts, BadStreamSink,
                         ::testing::Values("", "+", "-", "12a", " 1", "1 ", "++1", "+-1", "0x10", "1.0",
                                           "9223372036854775808", "-9223372036854775809", "\xD9\xA3"));

// The pointer is null, so the capacity has to be rejected before the buffer is touched.
TEST(FatalRequestDirect, NegativeCapacityIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeHost::install(true);
            (void)kest_dispatch_sync(1, nullptr, -4, 0);
        },
        ::testing::ExitedWithCode(kFatalExit), ::testing::HasSubstr("negative buffer capacity"));
}

// Standard error puts the target in brackets before the message. Including that prefix means a
// line cut at its start does not match either.
std::string resize_line(const std::string& id) {
    return "[Kest-Scrcpy] scrcpy_resize_display: session_id='" + id + "', 1x1, is_flex=false";
}

// Every line that mentions the resize call must be one of the expected whole
// lines, and there must be exactly `count` of them.
MATCHER_P2(HasOnlyWholeLines, allowed, count, "") {
    std::istringstream lines(arg);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        // Other output in the child is skipped. Two log lines run together still contain the call
        // name but equal no allowed line, so they are reported as broken.
        if (line.find("scrcpy_resize_display") == std::string::npos) continue;
        if (!allowed.contains(line)) {
            *result_listener << "broken line: " << line.substr(0, 80);
            return false;
        }
        ++seen;
    }
    *result_listener << seen << " whole lines";
    // The count catches lost lines, which the comparison above cannot see.
    return seen == count;
}

void log_from_two_threads(const std::string& a, const std::string& b, int per_thread) {
    FakeHost::install();
    auto resize = [](const std::string& id) {
        (void)FakeHost::call_sync(10, Request().string(id).u16(1).u16(1).boolean(false));
    };
    std::thread first([&] {
        for (int i = 0; i < per_thread; ++i) resize(a);
    });
    std::thread second([&] {
        for (int i = 0; i < per_thread; ++i) resize(b);
    });
    // Both threads must finish before std::exit, or lines could be missing and the exit would run
    // beside live threads.
    first.join();
    second.join();
    // EXPECT_EXIT needs the child to end by exiting; merely returning from this function would
    // fail the test.
    std::exit(0);
}

TEST(StandardError, TwoThreadsLoggingWriteWholeLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string a(700, 'a');
    const std::string b(900, 'b');
    constexpr int kPerThread = 150;
    // Only these two texts are allowed, and 150 calls from each of two threads must give exactly
    // 300 lines.
    const std::set<std::string> allowed{resize_line(a), resize_line(b)};
    EXPECT_EXIT(log_from_two_threads(a, b, kPerThread), ::testing::ExitedWithCode(0),
                HasOnlyWholeLines(allowed, 2 * kPerThread));
}

}  // namespace
}  // namespace kest::test
