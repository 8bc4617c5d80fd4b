#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Collects what the library logs, through the same log stream the host reads.
// One capture at a time per process (the log sink and the post function are
// process-wide); unit tests only, since it calls into the library's internals.

namespace kest::test {

struct LogLine {
    std::string target;
    std::string message;
    std::string level;  // "info", "warn" or "error"

    bool operator==(const LogLine&) const = default;
};

class LogCapture {
public:
    LogCapture();   // opens a fresh log stream and starts collecting
    ~LogCapture();  // stops collecting
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines of one target only, in order.
    std::vector<LogLine> lines(const std::string& target) const;
    void clear();

    // Waits at most `timeout` until some line satisfies `match`.
    bool wait_for(const std::function<bool(const LogLine&)>& match,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_message(const std::string& message,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool contains(const std::string& message) const;
};

}  // namespace kest::test
