#include "support/bridge_replay.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bridge/wire_reader.h"
#include "support/api_ids.h"
#include "support/fake_host.h"
#include "support/temp_path.h"

namespace kest::test {

namespace {

// How each synchronous function's arguments are drawn, in wire order.
enum class Field {
    kSessionId,  // String: mostly one of a few ids, so calls meet the sessions opened before them
    kText,       // String
    kHost,       // String: a loopback name (no socket is opened, but stay local whatever the code does)
    kPath,       // String: a file name in the scratch folder
    kStreamFlag, // bool: always false, so a connect opens no socket
    kU8,
    kBool,
    kU16,
    kI32,
    kI64,
    kF32,
    kByteList,
};

enum class ReplyKind { kPlainUnit, kPlainBool, kPlainString, kResultUnit, kResultBool, kResultI64, kResultI32List };

struct Call {
    std::int32_t id;
    ReplyKind reply;
    std::vector<Field> fields;
};

using enum Field;

const std::array<Call, 18>& calls() {
    static const std::array<Call, 18> table{{
        {api::kGreet, ReplyKind::kPlainString, {kText}},
        {api::kClose, ReplyKind::kPlainUnit, {kSessionId}},
        {api::kConnect, ReplyKind::kResultI64, {kSessionId, kI64, kHost, kU16, kStreamFlag, kStreamFlag, kStreamFlag}},
        {api::kGetDimensions, ReplyKind::kResultI32List, {kSessionId}},
        {api::kHasFirstFrame, ReplyKind::kPlainBool, {kSessionId}},
        {api::kHasSession, ReplyKind::kPlainBool, {kSessionId}},
        {api::kResetVideo, ReplyKind::kResultBool, {kSessionId}},
        {api::kResizeDisplay, ReplyKind::kResultBool, {kSessionId, kU16, kU16, kBool}},
        {api::kSendBack, ReplyKind::kResultBool, {kSessionId, kU8}},
        {api::kSendKeycode, ReplyKind::kResultBool, {kSessionId, kU8, kI32, kI32, kI32}},
        {api::kSendRaw, ReplyKind::kResultBool, {kSessionId, kByteList}},
        {api::kSendScroll, ReplyKind::kResultBool, {kSessionId, kI32, kI32, kU16, kU16, kF32, kF32, kI32}},
        {api::kSendText, ReplyKind::kResultBool, {kSessionId, kText}},
        {api::kSendTouch, ReplyKind::kResultBool,
         {kSessionId, kU8, kI64, kI32, kI32, kU16, kU16, kF32, kI32, kI32}},
        {api::kSetVolume, ReplyKind::kResultUnit, {kSessionId, kF32}},
        {api::kStartApp, ReplyKind::kResultBool, {kSessionId, kText}},
        {api::kStartRecording, ReplyKind::kResultBool, {kSessionId, kPath}},
        {api::kStopRecording, ReplyKind::kResultBool, {kSessionId}},
    }};
    return table;
}

constexpr std::size_t kMaxCalls = 64;
constexpr std::array<std::string_view, 4> kKnownSessions{"fuzz-0", "fuzz-1", "fuzz-2", ""};
constexpr std::array<std::string_view, 3> kLoopbackHosts{"127.0.0.1", "localhost", "::1"};

// Reads the input front to back; past its end every value is zero.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool at_end() const { return position_ >= bytes_.size(); }
    std::uint8_t byte() { return at_end() ? 0 : bytes_[position_++]; }
    template <class T>
    T value() {
        std::array<std::uint8_t, sizeof(T)> raw{};
        for (auto& b : raw) b = byte();
        T out;
        std::memcpy(&out, raw.data(), sizeof(T));
        return out;
    }
    // Mostly short; a leading 255 asks for up to 4095.
    std::size_t count() {
        const std::uint8_t n = byte();
        return n == 255 ? value<std::uint16_t>() % 4096 : n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Valid UTF-8 of any characters: an input byte below 0x80 is that character,
// any other starts a three-byte code point (surrogates moved out of the way).
std::string utf8_text(Cursor& in) {
    std::string text;
    const std::size_t characters = in.count();
    for (std::size_t i = 0; i < characters && !in.at_end(); ++i) {
        const std::uint8_t lead = in.byte();
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            continue;
        }
        std::uint32_t code = ((lead & 0x7Fu) << 16 | static_cast<std::uint32_t>(in.byte()) << 8 | in.byte()) % 0x110000;
        if (code >= 0xD800 && code <= 0xDFFF) code += 0x800;
        append_utf8(text, code);
    }
    return text;
}

std::string session_id(Cursor& in) {
    const std::uint8_t pick = in.byte();
    if (pick < 0xC0) return std::string(kKnownSessions[pick % kKnownSessions.size()]);
    return utf8_text(in);
}

// The scratch folder of this process: created on first use, removed at exit.
class ScratchFolder {
public:
    ScratchFolder() {
        path_ = test::unique_temp_path("kest-bridge-replay");
        std::filesystem::create_directories(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& scratch_folder() {
    static const ScratchFolder folder;
    return folder.path();
}

// One file name of the drawn text inside the scratch folder: separators and
// NUL become '_', and a name of dots alone gets a prefix, so it stays inside.
std::string scratch_path(Cursor& in) {
    std::string name = utf8_text(in);
    if (name.size() > 200) name.resize(200);
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80) != 0) name.pop_back();
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
    }
    if (name.find_first_not_of('.') == std::string::npos) name.insert(name.begin(), 'r');
    return fmt::format("{}/{}", scratch_folder().generic_string(), name);
}

[[noreturn]] void broken(const Call& call, std::string_view what, const Bytes& reply) {
    std::string hex;
    for (std::uint8_t b : reply) hex += fmt::format(" {:02x}", b);
    std::fprintf(stderr, "bridge replay: function %d: %s; reply:%s\n", call.id, std::string(what).c_str(),
                 hex.c_str());
    std::abort();
}

// Checks the reply against the function's reply type; true for an error reply.
bool check_reply(const Call& call, const Bytes& reply, const std::string& greeted) {
    ReplyReader reader(reply);
    const auto action = reader.u8();
    if (!action) broken(call, "empty reply", reply);
    const bool result_kind = call.reply != ReplyKind::kPlainUnit && call.reply != ReplyKind::kPlainBool &&
                             call.reply != ReplyKind::kPlainString;
    if (*action == 1 && result_kind) {
        const auto text = reader.string();
        if (!text || !reader.at_end()) broken(call, "error reply without exactly one String", reply);
        if (!bridge::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))) {
            broken(call, "error text is not UTF-8", reply);
        }
        return true;
    }
    if (*action != 0) broken(call, "action is neither success nor an allowed error", reply);
    switch (call.reply) {
        case ReplyKind::kPlainUnit:
        case ReplyKind::kResultUnit:
            break;
        case ReplyKind::kPlainBool:
        case ReplyKind::kResultBool: {
            const auto value = reader.u8();
            if (!value || *value > 1) broken(call, "bool payload is not 0 or 1", reply);
            break;
        }
        case ReplyKind::kPlainString:
            if (reader.string() != fmt::format("Hello, {}!", greeted)) broken(call, "wrong greeting", reply);
            break;
        case ReplyKind::kResultI64:
            if (!reader.i64()) broken(call, "short i64 payload", reply);
            break;
        case ReplyKind::kResultI32List: {
            const auto list = reader.i32_list();
            if (!list || list->size() != 2) broken(call, "dimensions are not two values", reply);
            break;
        }
    }
    if (!reader.at_end()) broken(call, "bytes after the payload", reply);
    return false;
}

}  // namespace

BridgeReplayOutcome replay_bridge_input(std::span<const std::uint8_t> input) {
    Cursor in(input);
    BridgeReplayOutcome outcome;
    std::set<std::string> opened;
    while (!in.at_end() && outcome.calls < kMaxCalls) {
        const Call& call = calls()[in.byte() % calls().size()];
        Request request;
        std::string first_text;
        std::optional<std::string> first_session;
        for (Field field : call.fields) {
            switch (field) {
                case kSessionId: {
                    std::string id = session_id(in);
                    if (!first_session) first_session = id;
                    request.string(id);
                    break;
                }
                case kText: {
                    std::string text = utf8_text(in);
                    if (first_text.empty()) first_text = text;
                    request.string(text);
                    break;
                }
                case kHost: request.string(kLoopbackHosts[in.byte() % kLoopbackHosts.size()]); break;
                case kPath: request.string(scratch_path(in)); break;
                case kStreamFlag: request.boolean(false); break;
                case kU8: request.u8(in.byte()); break;
                case kBool: request.boolean(in.byte() & 1); break;
                case kU16: request.u16(in.value<std::uint16_t>()); break;
                case kI32: request.i32(in.value<std::int32_t>()); break;
                case kI64: request.i64(in.value<std::int64_t>()); break;
                case kF32: request.f32(in.value<float>()); break;
                case kByteList: {
                    std::vector<std::uint8_t> bytes(in.count());
                    for (auto& b : bytes) b = in.byte();
                    request.byte_list(bytes);
                    break;
                }
            }
        }
        // Some calls get a buffer larger than their request: only the data length counts.
        const std::int32_t spare = in.byte() % 4 == 0 ? 16 : 0;
        const Bytes reply = FakeHost::call_sync(call.id, request, spare);
        ++outcome.calls;
        if (check_reply(call, reply, first_text)) ++outcome.error_replies;
        if (call.id == api::kConnect) opened.insert(*first_session);
    }
    for (const std::string& id : opened) FakeHost::call_sync(api::kClose, Request().string(id));
    std::error_code ignored;
    if (outcome.calls > 0) {
        for (const auto& entry : std::filesystem::directory_iterator(scratch_folder(), ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
    return outcome;
}

}  // namespace kest::test
