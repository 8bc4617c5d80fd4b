#include "bridge/async_jobs.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "bridge/wire_reply.h"
#include "logging/log.h"

namespace kest::bridge {

Result<DartPort> parse_port_number(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) return failf("stream sink '{}' is not a decimal port number", text);
    // from_chars takes the minus sign itself, so the most negative value parses too.
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "-" + string.
    std::string signed_digits(negative ? 1 : 0, '-');
    signed_digits.append(digits);
    DartPort port = 0;
    const auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), port);
    if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) {
        return failf("stream sink '{}' is outside the 64-bit port range", text);
    }
    return port;
}

Result<StreamSink> decode_stream_sink_arg(WireReader& reader) {
    auto text = reader.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto port = parse_port_number(*text);
    if (!port) return std::unexpected(std::move(port.error()));
    // Made last, so a bad argument leaves no closer behind that would post an end-of-stream
    // message.
    return make_stream_sink(*port);
}

void library_init_job(DartPort reply_port) {
    run_default_setup();
    (void)post_bytes(reply_port, encode_unit());
}

void create_log_stream_job(StreamSink sink, DartPort reply_port) {
    create_log_stream(std::move(sink));
    // Only now: every line logged after the host sees this reply reaches the new stream.
    (void)post_bytes(reply_port, encode_unit());
}

}  // namespace kest::bridge
