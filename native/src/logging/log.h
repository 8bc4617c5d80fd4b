#pragma once

#include <fmt/format.h>
#include <string_view>

#include "bridge/runtime.h"

namespace kest {

enum class LogLevel { Info, Warn, Error };

// The level as it travels to Dart: "info", "warn" or "error".
std::string_view level_text(LogLevel level);

// Component names that prefix every log line.
namespace log_target {
inline constexpr std::string_view kScrcpy = "Kest-Scrcpy";
inline constexpr std::string_view kSession = "Kest-Session";
inline constexpr std::string_view kDemux = "Kest-Demux";
inline constexpr std::string_view kDecoder = "Kest-Decoder";
inline constexpr std::string_view kVideo = "Kest-Video";
inline constexpr std::string_view kRegulator = "Kest-Regulator";
inline constexpr std::string_view kAudio = "Kest-Audio";
}  // namespace log_target

// The one log function: a line "[target] message" on standard error and, once
// the host has opened the log stream, one item on that stream. Never fails;
// safe from any thread, also while holding other locks.
void emit_log(std::string_view target, std::string_view message, LogLevel level);

template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    emit_log(target, fmt::format(fmt, std::forward<Args>(args)...), LogLevel::Info);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    emit_log(target, fmt::format(fmt, std::forward<Args>(args)...), LogLevel::Warn);
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
    emit_log(target, fmt::format(fmt, std::forward<Args>(args)...), LogLevel::Error);
}

// The body of create_log_stream: replaces the process's log sink. The earlier
// stream ends when its closer's last reference goes.
void create_log_stream(bridge::StreamSink sink);

}  // namespace kest
