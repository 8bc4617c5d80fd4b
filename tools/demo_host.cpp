// A tiny host: checks the interface hash, greets, opens the log stream and
// prints every reply and stream message, talking to the library only through
// its C header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kest_lib_corvane.h"

namespace {

constexpr std::int32_t kExpectedHash = 416484192;
constexpr std::int32_t kGreet = 1;
constexpr std::int32_t kCreateLogStream = 3;
constexpr std::int32_t kResizeDisplay = 10;
constexpr std::int64_t kLogPort = 1001;
constexpr std::int64_t kReplyPort = 1002;

// The Dart C object as the library posts it: kind, then typed data at offset 8.
struct TypedData {
    std::int32_t type;
    std::intptr_t length;
    const std::uint8_t* values;
};
struct CObject {
    std::int32_t kind;
    TypedData typed_data;
};

std::atomic<int> g_replies{0};

void print_bytes(const char* label, const std::uint8_t* bytes, std::size_t count) {
    std::printf("%s (%zu bytes):", label, count);
    for (std::size_t i = 0; i < count; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
}

bool post(std::int64_t port, void* message) {
    const auto* object = static_cast<const CObject*>(message);
    const std::string label = "posted to port " + std::to_string(port);
    print_bytes(label.c_str(), object->typed_data.values, static_cast<std::size_t>(object->typed_data.length));
    std::fflush(stdout);
    if (port == kReplyPort) g_replies.fetch_add(1);
    return true;
}

struct Request {
    std::vector<std::uint8_t> bytes;
    Request& le(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    Request& string(const std::string& text) {
        le(text.size(), 4);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Hands the request to the library in a buffer of its own allocator.
    std::uint8_t* buffer() const {
        std::uint8_t* out = kest_buffer_new(static_cast<std::int32_t>(bytes.size()));
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        return out;
    }
    std::int32_t size() const { return static_cast<std::int32_t>(bytes.size()); }
};

void call_and_print(const char* label, std::int32_t func_id, const Request& request) {
    const KestSyncReply reply = kest_dispatch_sync(func_id, request.buffer(), request.size(), request.size());
    print_bytes(label, reply.ptr, static_cast<std::size_t>(reply.len));
    if (func_id == kGreet && reply.len >= 5 && reply.ptr[0] == 0) {
        std::printf("  text: %.*s\n", reply.len - 5, reinterpret_cast<const char*>(reply.ptr + 5));
    }
    kest_reply_free(reply.ptr, reply.len);
}

}  // namespace

int main() {
    const std::int32_t hash = kest_content_hash();
    std::printf("content hash %d (%s)\n", hash, hash == kExpectedHash ? "matches" : "MISMATCH");
    if (hash != kExpectedHash) return 1;
    kest_store_dart_post_cobject(&post);

    call_and_print("greet reply", kGreet, Request().string("World"));

    const Request sink = Request().string(std::to_string(kLogPort));
    kest_dispatch_async(kCreateLogStream, kReplyPort, sink.buffer(), sink.size(), sink.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_replies.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (g_replies.load() == 0) {
        std::printf("no reply to create_log_stream\n");
        return 1;
    }
    // A call that logs, so the stream carries an item.
    call_and_print("resize_display reply", kResizeDisplay, Request().string("demo").le(1080, 2).le(2400, 2).le(0, 1));
    return 0;
}
