#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kest::test {

// Collects the lines written to standard error between construction and
// lines() (emit_log writes every line there as "[target] message").
class StderrLines {
public:
    StderrLines() { testing::internal::CaptureStderr(); }
    ~StderrLines() {
        if (!taken_) (void)testing::internal::GetCapturedStderr();
    }
    StderrLines(const StderrLines&) = delete;
    StderrLines& operator=(const StderrLines&) = delete;

    // Ends the capture; only lines of the given target prefix (e.g.
    // "[Kest-Decoder] ") are kept, without that prefix.
    std::vector<std::string> lines(const std::string& prefix) {
        taken_ = true;
        std::istringstream in(testing::internal::GetCapturedStderr());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        }
        return out;
    }

private:
    bool taken_ = false;
};

}  // namespace kest::test
