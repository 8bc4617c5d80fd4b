#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "bridge/runtime.h"
#include "logging/log.h"

namespace kest {
namespace {

std::atomic<int> g_posts{0};

bool count_post(std::int64_t, void*) {
    g_posts.fetch_add(1);
    return true;
}

// Standard error is a pipe nobody reads any more: logging loses the line, but
// neither ends the process nor keeps the item from the stream.
void log_into_broken_pipe() {
    int ends[2];
    if (pipe(ends) != 0) std::exit(2);
    close(ends[0]);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    bridge::set_post_function(&count_post);
    create_log_stream(bridge::make_stream_sink(5));
    emit_log(log_target::kSession, "lost line", LogLevel::Info);
    emit_log(log_target::kSession, "another", LogLevel::Warn);
    std::_Exit(g_posts.load() == 2 ? 0 : 3);
}

TEST(BrokenStandardError, LosesTheLineOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_into_broken_pipe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kest
