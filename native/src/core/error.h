#pragma once

#include <expected>
#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

namespace kest {

// A message plus the chain of causes that led to it, nearest cause first.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    template <class... Args>
    static Error format(fmt::format_string<Args...> fmt, Args&&... args) {
        return Error(fmt::format(fmt, std::forward<Args>(args)...));
    }

    // Wraps this error under a new message; this error becomes the nearest cause.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The full text: the message and, when there are causes, the
    // "Caused by:" block. This is what reaches the host and the log.
    std::string debug() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> fmt, Args&&... args) {
    return std::unexpected(Error::format(fmt, std::forward<Args>(args)...));
}

}  // namespace kest
