#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A host as the Flutter application is one: it talks to the library only
// through the C header, encodes requests, decodes replies and collects the
// messages the library posts to its ports.

namespace kest::test {

using Bytes = std::vector<std::uint8_t>;

// Builds one request in wire order (little-endian, no padding).
class Request {
public:
    Request& u8(std::uint8_t value);
    Request& boolean(bool value);
    Request& u16(std::uint16_t value);
    Request& i32(std::int32_t value);
    Request& i64(std::int64_t value);
    Request& f32(float value);
    Request& string(std::string_view text);
    Request& byte_list(std::span<const std::uint8_t> bytes);
    Request& raw(std::span<const std::uint8_t> bytes);

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Reads a reply or a posted message; every read reports failure as nullopt.
class ReplyReader {
public:
    explicit ReplyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::int32_t> i32();
    std::optional<std::int64_t> i64();
    std::optional<std::string> string();
    std::optional<std::vector<std::int32_t>> i32_list();
    bool at_end() const { return position_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

struct LogItem {
    std::string target;
    std::string message;
    std::string level;
    bool operator==(const LogItem&) const = default;
};

// A stream item: action 0, then target, message and level, nothing after.
std::optional<LogItem> decode_log_item(std::span<const std::uint8_t> bytes);

// The error reply the library gives for text: action 1, then the text as a String.
Bytes error_reply(std::string_view text);

struct Posted {
    std::int64_t port;
    Bytes bytes;
};

class FakeHost {
public:
    // Registers the post function with the library. With `announce`, every
    // post also writes a line to standard error, so a child process that must
    // not post can be checked from its output.
    static void install(bool announce = false);
    // Makes the post function refuse (return false) while set; messages are still recorded.
    static void refuse_posts(bool refuse);

    // The request goes into a buffer from kest_buffer_new of `extra_capacity`
    // more bytes than it needs; the reply is copied and handed back.
    static Bytes call_sync(std::int32_t func_id, const Request& request, std::int32_t extra_capacity = 0);
    // As call_sync, with the data length given apart from the bytes.
    static Bytes call_sync_raw(std::int32_t func_id, const Bytes& bytes, std::int32_t capacity, std::int32_t length);
    static void call_async(std::int32_t func_id, std::int64_t reply_port, const Request& request);

    // Opens the log stream on `stream_port` and waits for the call's reply.
    // Returns false when the reply does not come as the byte 00.
    static bool open_log_stream(std::int64_t stream_port, std::int64_t reply_port);

    // Waits for the next message on the port that this caller has not taken yet.
    static std::optional<Bytes> next_message(std::int64_t port,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every message seen so far, in posting order across all ports.
    static std::vector<Posted> all_posts();
    // Messages that were not typed data of bytes.
    static std::vector<std::string> malformed_posts();
    // A port number no other test of this process uses.
    static std::int64_t fresh_port();

    static constexpr std::string_view kAnnounce = "fake host: posted to port ";
};

}  // namespace kest::test
