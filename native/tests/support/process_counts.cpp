/*
 * Counts the process's threads and open descriptors by listing two /proc folders, and polls those
 * counts against an earlier reading. An unreadable folder travels up as nullopt, which ends the
 * polling at once with false.
 */
#include "support/process_counts.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "support/under_wine.h"

namespace kest::test {

namespace {

std::optional<std::size_t> entries_in(const char* folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::size_t count = 0;
    for (const auto& entry : it) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

std::string process_counts_unavailable_reason() {
    if (running_under_wine()) return "under wine /proc describes wine's process, not this program's threads";
    if (!entries_in("/proc/self/task") || !entries_in("/proc/self/fd")) return "no /proc/self on this system";
    return {};
}

std::optional<ProcessCounts> process_counts() {
    if (running_under_wine()) return std::nullopt;
    const auto threads = entries_in("/proc/self/task");
    // The listing includes the descriptor that the iterator itself holds open; baseline and later
    // readings both contain it, so it cancels out.
    const auto descriptors = entries_in("/proc/self/fd");
    if (!threads || !descriptors) return std::nullopt;
    return ProcessCounts{*threads, *descriptors};
}

bool wait_counts_back(const ProcessCounts& baseline, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto now = process_counts();
        if (!now) return false;
        // Falling below the baseline passes too: from 5 threads and 9 descriptors, 4 and 9
        // succeeds while 5 and 10 keeps waiting.
        if (now->threads <= baseline.threads && now->descriptors <= baseline.descriptors) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kest::test
