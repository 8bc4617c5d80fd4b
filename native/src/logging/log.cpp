#include "logging/log.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/immortal.h"
#include "core/shared.h"
#include "platform/stderr.h"

namespace kest {

namespace {

// Never destroyed: nothing closes the log stream when the process ends.
Mutexed<std::optional<bridge::StreamSink>>& log_sink() {
    static Immortal<Mutexed<std::optional<bridge::StreamSink>>> sink;
    return sink.get();
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
    const auto count = static_cast<std::int32_t>(text.size());
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((static_cast<std::uint32_t>(count) >> shift) & 0xFF));
    }
    out.insert(out.end(), text.begin(), text.end());
}

void write_stderr_line(std::string_view target, std::string_view message) {
    std::string line;
    line.reserve(target.size() + message.size() + 4);
    line.append("[").append(target).append("] ").append(message).push_back('\n');
    // One write under the standard-error lock: lines of threads never
    // interleave. A missing or failing standard error loses the line only.
    platform::write_stderr(line);
}

}  // namespace

std::string_view level_text(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "info";
        case LogLevel::Warn: return "warn";
        case LogLevel::Error: return "error";
    }
    return "info";
}

void emit_log(std::string_view target, std::string_view message, LogLevel level) {
    write_stderr_line(target, message);
    auto sink = log_sink().lock();
    if (!sink->has_value()) return;
    const std::string_view level_str = level_text(level);
    std::vector<std::uint8_t> item;
    item.reserve(1 + 12 + target.size() + message.size() + level_str.size());
    item.push_back(0x00);
    append_text(item, target);
    append_text(item, message);
    append_text(item, level_str);
    (void)bridge::post_bytes((*sink)->port, item);
}

void create_log_stream(bridge::StreamSink sink) {
    auto slot = log_sink().lock();
    // Resetting first lets the earlier closer post its end-of-stream now, if
    // this was its last reference.
    slot->reset();
    *slot = std::move(sink);
}

}  // namespace kest
