/*
 * Checks what emit_log sends out and how it is encoded. A recording post function takes the place
 * of the real one and copies the bytes of each post, with its port, into a list guarded by a
 * mutex. The stream test compares a snapshot of that list with expected bytes built by hand, while
 * the standard error test looks at the text printed by a child process.
 */
#include "logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "bridge/dart_message.h"
#include "bridge/runtime.h"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::mutex g_mutex;
std::vector<std::pair<std::int64_t, Bytes>> g_posts;

bool record(std::int64_t port, void* message) {
    const auto* object = static_cast<const bridge::DartCObject*>(message);
    const auto& data = object->value.as_typed_data;
    std::lock_guard lock(g_mutex);
    // The bytes are copied because the list is read long after this call has returned.
    g_posts.emplace_back(port, Bytes(data.values, data.values + data.length));
    return true;
}

std::vector<std::pair<std::int64_t, Bytes>> posts() {
    std::lock_guard lock(g_mutex);
    return g_posts;
}

Bytes text(std::string_view s) {
    // The size fills only the first of four length bytes, low byte first, so this helper holds for
    // strings under 256 bytes: "warn" becomes 4, 0, 0, 0 and its four letters.
    Bytes out{static_cast<std::uint8_t>(s.size()), 0, 0, 0};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

Bytes item(std::string_view target, std::string_view message, std::string_view level) {
    Bytes out{0x00};
    for (auto part : {target, message, level}) {
        const Bytes encoded = text(part);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

// The log sink is process-wide, so the cases run in order in one test.
TEST(LogStream, ItemsFollowTheSinkAndReplacementEndsTheOldStream) {
    bridge::set_post_function(&record);
    emit_log(log_target::kAudio, "before any stream", LogLevel::Info);
    EXPECT_THAT(posts(), ::testing::IsEmpty());

    create_log_stream(bridge::make_stream_sink(41));
    emit_log(log_target::kAudio, "", LogLevel::Warn);
    emit_log(log_target::kVideo, "\xC3\xA9", LogLevel::Error);
    create_log_stream(bridge::make_stream_sink(42));
    emit_log(log_target::kSession, "second", LogLevel::Info);

    using P = std::pair<std::int64_t, Bytes>;
    // The lone 2 on port 41 marks the end of the old stream; it must follow that stream's two
    // items and precede the first item on port 42.
    EXPECT_THAT(posts(), ::testing::ElementsAre(P{41, item("Kest-Audio", "", "warn")},
                                                P{41, item("Kest-Video", "\xC3\xA9", "error")}, P{41, Bytes{2}},
                                                P{42, item("Kest-Session", "second", "info")}));
}

TEST(StandardError, EmptyMessageGivesBracketsSpaceAndLineFeed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so std::exit ends only the child and its standard
    // error can be matched.
    EXPECT_EXIT(
        {
            emit_log("Kest-Demux", "", LogLevel::Info);
            emit_log("Kest-Demux", "next", LogLevel::Info);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("[Kest-Demux] \n[Kest-Demux] next\n"));
}

}  // namespace
}  // namespace kest
