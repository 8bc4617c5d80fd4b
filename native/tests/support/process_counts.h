#pragma once

// Threads and open descriptors of the test program, to show that a stopped
// component left nothing running or open behind.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kest::test {

struct ProcessCounts {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
};

// From /proc/self/task and /proc/self/fd. Nothing where they are unavailable
// (under wine they would describe wine's own process, not this program).
std::optional<ProcessCounts> process_counts();

// Why process_counts() gives nothing here; empty when it gives counts.
std::string process_counts_unavailable_reason();

// Polls until both counts are back at or below `baseline` (threads end and
// sockets close a moment after the stop that let them go). False when
// `limit` passed first.
bool wait_counts_back(const ProcessCounts& baseline, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kest::test
