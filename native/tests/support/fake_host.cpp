/*
 * Plays the application's side of the C interface: requests are encoded into library buffers and
 * dispatched, and what the library posts back lands in one process-wide inbox. The registered post
 * function copies each message under the inbox lock and wakes next_message, which hands posts out
 * port by port. The inbox and the two flags are shared by the whole process, so tests keep apart
 * by using ports of their own. install has to run before a call whose answer is awaited as a post.
 */
#include "fake_host.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/immortal.h"
#include "kest_lib_corvane.h"

namespace kest::test {

namespace {

// Our own view of the Dart C object the library posts: a 32-bit kind and, at
// offset 8, the typed-data value (type, length, values).
struct TypedDataView {
    std::int32_t type;
    std::intptr_t length;
    const std::uint8_t* values;
};
struct CObjectView {
    std::int32_t kind;
    // On a 64-bit target the pointer-sized members align this struct to 8, so four bytes of
    // padding follow kind and put it at offset 8.
    TypedDataView typed_data;
};
constexpr std::int32_t kKindTypedData = 7;
constexpr std::int32_t kTypedDataUint8 = 2;

// The mutex guards the other fields. Posts are only appended; taken counts per port instead of
// removing entries, so all_posts still shows messages already handed out.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Posted> posts;
    std::map<std::int64_t, std::size_t> taken;  // per port: messages handed out by next_message
    std::vector<std::string> malformed;
};

// Never destroyed: the library may still post while the process exits.
Inbox& inbox() {
    static Immortal<Inbox> instance;
    return instance.get();
}

// Atomic, so a test can flip these while posts arrive on other threads.
std::atomic<bool> g_announce{false};
std::atomic<bool> g_refuse{false};

// A malformed message is noted and still recorded with empty bytes, so a waiter on that port gets
// an empty message instead of running into its time-out.
bool collect(std::int64_t port, void* message) {
    const auto* object = static_cast<const CObjectView*>(message);
    Posted posted{port, {}};
    std::string problem;
    if (object->kind != kKindTypedData) {
        problem = "kind " + std::to_string(object->kind);
    } else if (object->typed_data.type != kTypedDataUint8) {
        // Null values are accepted with length 0, where nothing is read.
        problem = "typed data type " + std::to_string(object->typed_data.type);
    } else if (object->typed_data.length < 0 || (object->typed_data.length > 0 && !object->typed_data.values)) {
        problem = "bad length or values";
    } else {
        // Copied here, so the record does not depend on the message after this function returns.
        posted.bytes.assign(object->typed_data.values, object->typed_data.values + object->typed_data.length);
    }
    if (g_announce.load()) {
        const std::string line = std::string(FakeHost::kAnnounce) + std::to_string(port) + "\n";
        // The line goes out in one write and is flushed, so it is not left in a buffer if the
        // process ends abruptly.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    {
        // The block ends before notify_all, so a woken waiter does not run straight into a held
        // lock.
        std::lock_guard lock(inbox().mutex);
        if (!problem.empty()) inbox().malformed.push_back(problem);
        inbox().posts.push_back(std::move(posted));
    }
    inbox().arrived.notify_all();
    // Refusal is decided last, after the message has been stored.
    return !g_refuse.load();
}

template <class T>
void append_le(Bytes& out, T value) {
    // Shifting the unsigned form and keeping the low byte each time gives little-endian order: 258
    // as an i32 becomes 02 01 00 00, and -2 becomes FE FF FF FF.
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

Request& Request::u8(std::uint8_t value) { return bytes_.push_back(value), *this; }
Request& Request::boolean(bool value) { return u8(value ? 1 : 0); }
Request& Request::u16(std::uint16_t value) { return append_le(bytes_, value), *this; }
Request& Request::i32(std::int32_t value) { return append_le(bytes_, value), *this; }
Request& Request::i64(std::int64_t value) { return append_le(bytes_, value), *this; }
// The bit pattern is sent, not the converted number: 1.0f is 0x3F800000 and goes out as 00 00 80
// 3F.
Request& Request::f32(float value) { return append_le(bytes_, std::bit_cast<std::uint32_t>(value)), *this; }
Request& Request::string(std::string_view text) {
    return byte_list(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The prefix counts bytes, not characters, and is four bytes wide: "ab" becomes 02 00 00 00 61 62.
Request& Request::byte_list(std::span<const std::uint8_t> bytes) {
    append_le(bytes_, static_cast<std::int32_t>(bytes.size()));
    return raw(bytes);
}
Request& Request::raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::optional<std::uint8_t> ReplyReader::u8() {
    if (position_ >= bytes_.size()) return std::nullopt;
    return bytes_[position_++];
}

std::optional<std::int32_t> ReplyReader::i32() {
    // position_ never passes the size, because each read checks before it advances, so this
    // unsigned subtraction cannot wrap. A failed read here leaves the position where it was.
    if (bytes_.size() - position_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes_[position_ + i]) << (8 * i);
    position_ += 4;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int64_t> ReplyReader::i64() {
    if (bytes_.size() - position_ < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes_[position_ + i]) << (8 * i);
    position_ += 8;
    return static_cast<std::int64_t>(value);
}

std::optional<std::string> ReplyReader::string() {
    const auto count = i32();
    // When the count is bad or the text is cut short, the four count bytes stay consumed; a failed
    // read cannot be retried from the same place.
    if (!count || *count < 0 || bytes_.size() - position_ < static_cast<std::size_t>(*count)) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes_.data() + position_), static_cast<std::size_t>(*count));
    position_ += static_cast<std::size_t>(*count);
    return text;
}

std::optional<std::vector<std::int32_t>> ReplyReader::i32_list() {
    const auto count = i32();
    // Dividing what is left avoids multiplying an unchecked count. With 10 bytes left, 10 / 4
    // allows two values, so a count of 3 fails here and each read in the loop below has a value to
    // dereference.
    if (!count || *count < 0 || (bytes_.size() - position_) / 4 < static_cast<std::size_t>(*count)) {
        return std::nullopt;
    }
    std::vector<std::int32_t> values;
    for (std::int32_t i = 0; i < *count; ++i) values.push_back(*i32());
    return values;
}

std::optional<LogItem> decode_log_item(std::span<const std::uint8_t> bytes) {
    ReplyReader reader(bytes);
    // Comparing against an optional also rejects empty input, where u8 gives nullopt.
    if (reader.u8() != std::optional<std::uint8_t>(0)) return std::nullopt;
    auto target = reader.string();
    auto message = reader.string();
    auto level = reader.string();
    if (!target || !message || !level || !reader.at_end()) return std::nullopt;
    return LogItem{*target, *message, *level};
}

Bytes error_reply(std::string_view text) {
    // Braces make this one byte of value 1, not a size. The text "no" gives 01 02 00 00 00 6E 6F.
    Bytes out{1};
    append_le(out, static_cast<std::int32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

void FakeHost::install(bool announce) {
    // Set before registering, so the first post is already announced.
    g_announce.store(announce);
    kest_store_dart_post_cobject(&collect);
}

void FakeHost::refuse_posts(bool refuse) { g_refuse.store(refuse); }

Bytes FakeHost::call_sync(std::int32_t func_id, const Request& request, std::int32_t extra_capacity) {
    const auto length = static_cast<std::int32_t>(request.bytes().size());
    // A 5-byte request with extra_capacity 3 is sent with capacity 8 and length 5.
    return call_sync_raw(func_id, request.bytes(), length + extra_capacity, length);
}

Bytes FakeHost::call_sync_raw(std::int32_t func_id, const Bytes& bytes, std::int32_t capacity, std::int32_t length) {
    std::uint8_t* buffer = kest_buffer_new(capacity);
    // The copy is cut at the capacity, so bytes longer than the buffer do not overrun it; length
    // is passed on as given and may differ from the byte count.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), capacity));
    const KestSyncReply reply = kest_dispatch_sync(func_id, buffer, capacity, length);
    // The reply has to be copied before it is freed, and freeing takes both its pointer and its
    // length.
    Bytes copy(reply.ptr, reply.ptr + reply.len);
    kest_reply_free(reply.ptr, reply.len);
    return copy;
}

void FakeHost::call_async(std::int32_t func_id, std::int64_t reply_port, const Request& request) {
    const auto length = static_cast<std::int32_t>(request.bytes().size());
    std::uint8_t* buffer = kest_buffer_new(length);
    if (length > 0) std::memcpy(buffer, request.bytes().data(), request.bytes().size());
    kest_dispatch_async(func_id, reply_port, buffer, length, length);
}

bool FakeHost::open_log_stream(std::int64_t stream_port, std::int64_t reply_port) {
    // The stream port travels as decimal text, not as an i64; port 900001 is sent as a String of
    // six characters.
    call_async(3, reply_port, Request().string(std::to_string(stream_port)));
    const auto reply = next_message(reply_port);
    // A time-out gives nullopt, which compares unequal and so also returns false.
    return reply == Bytes{0};
}

std::optional<Bytes> FakeHost::next_message(std::int64_t port, std::chrono::milliseconds timeout) {
    std::unique_lock lock(inbox().mutex);
    // A port seen for the first time starts at 0. The reference stays valid while the wait
    // releases the lock, since inserting into a std::map does not move other entries.
    auto& taken = inbox().taken[port];
    std::optional<Bytes> found;
    inbox().arrived.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const Posted& posted : inbox().posts) {
            if (posted.port != port) continue;
            // Picks the post whose rank on this port equals taken. With posts on ports 7, 8, 7 and
            // one already taken from port 7, the first is passed over, the second skipped and the
            // third returned.
            if (seen++ == taken) {
                found = posted.bytes;
                return true;
            }
        }
        return false;
    });
    // The lock is held again here, so two callers on one port do not get the same message. A
    // time-out leaves the count alone, and a late message goes to the next call.
    if (found) ++taken;
    return found;
}

std::vector<Posted> FakeHost::all_posts() {
    std::lock_guard lock(inbox().mutex);
    return inbox().posts;
}

std::vector<std::string> FakeHost::malformed_posts() {
    std::lock_guard lock(inbox().mutex);
    return inbox().malformed;
}

std::int64_t FakeHost::fresh_port() {
    static std::atomic<std::int64_t> next{900000};
    // fetch_add returns the old value, so calls give 900000, 900001 and so on, also across
    // threads.
    return next.fetch_add(1);
}

}  // namespace kest::test
