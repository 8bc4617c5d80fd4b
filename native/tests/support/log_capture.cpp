/*
 * Installs a post function in the bridge, opens a log stream on a fixed port and turns each posted
 * item back into a LogLine. The decoded lines go into one static state guarded by its mutex, which
 * the LogCapture methods read; the object itself holds no data. Destroying a capture unhooks the
 * post function but leaves the lines, and the next constructor clears them.
 */
#include "support/log_capture.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "bridge/dart_message.h"
#include "bridge/runtime.h"
#include "logging/log.h"

namespace kest::test {

namespace {

constexpr bridge::DartPort kCapturePort = 0x4C4F47;  // any port: only this capture posts to it

struct CaptureState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogLine> lines;
};

CaptureState& state() {
    static CaptureState s;
    return s;
}

// Reads one length-prefixed text (32-bit little-endian count, then bytes).
std::optional<std::string> read_text(const std::uint8_t*& at, const std::uint8_t* end) {
    if (end - at < 4) return std::nullopt;
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    at += 4;
    // The count comes from the message and can be as large as 0xFFFFFFFF, so it is compared in 64
    // bits with what is left before any byte is read.
    if (static_cast<std::uint64_t>(end - at) < count) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(at), count);
    at += count;
    return text;
}

// Returns true on every path, so a skipped message is not reported to the library as a failed
// post.
bool collect(std::int64_t port, void* message) {
    if (port != kCapturePort || message == nullptr) return true;
    const auto* object = static_cast<const bridge::DartCObject*>(message);
    if (object->kind != bridge::kDartKindTypedData) return true;
    const auto& data = object->value.as_typed_data;
    const std::uint8_t* at = data.values;
    const std::uint8_t* end = at + data.length;
    if (at == end || *at != 0x00) return true;  // end-of-stream and other actions
    ++at;
    // The three reads share the cursor, so their order must follow the wire order: target,
    // message, level.
    auto target = read_text(at, end);
    auto text = read_text(at, end);
    auto level = read_text(at, end);
    if (!target || !text || !level) return true;
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.lines.push_back(LogLine{std::move(*target), std::move(*text), std::move(*level)});
    }
    s.changed.notify_all();
    return true;
}

}  // namespace

LogCapture::LogCapture() {
    // Old lines go first and the post function is in place before the stream opens, so the new
    // stream's first items are neither lost nor wiped.
    clear();
    bridge::set_post_function(&collect);
    create_log_stream(bridge::make_stream_sink(kCapturePort));
}

LogCapture::~LogCapture() { bridge::set_post_function(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(state().mutex);
    return state().lines;
}

std::vector<LogLine> LogCapture::lines(const std::string& target) const {
    std::vector<LogLine> out;
    // Iterates over a copy; the lock is held only while lines() makes it.
    for (auto& line : lines()) {
        if (line.target == target) out.push_back(line);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(state().mutex);
    state().lines.clear();
}

bool LogCapture::wait_for(const std::function<bool(const LogLine&)>& match, std::chrono::milliseconds timeout) const {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    // Lines collected before the call count too, since the condition is checked before the first
    // wait. match runs with the mutex held, so it must not call methods of this class that lock it
    // again.
    return s.changed.wait_for(lock, timeout, [&] {
        for (const auto& line : s.lines) {
            if (match(line)) return true;
        }
        return false;
    });
}

bool LogCapture::wait_for_message(const std::string& message, std::chrono::milliseconds timeout) const {
    return wait_for([&](const LogLine& line) { return line.message == message; }, timeout);
}

bool LogCapture::contains(const std::string& message) const {
    // Looks only at what has arrived by now; use wait_for_message for a line another thread may
    // still be logging.
    for (const auto& line : lines()) {
        if (line.message == message) return true;
    }
    return false;
}

}  // namespace kest::test
