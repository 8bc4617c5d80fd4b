#pragma once

#include <cstdint>
#include <string_view>

#include "bridge/runtime.h"
#include "bridge/wire_reader.h"
#include "core/error.h"

namespace kest::bridge {

// Parses the decimal number of a Dart port: an optional "+" or "-", one or
// more ASCII digits and nothing else, within the signed 64-bit range.
Result<DartPort> parse_port_number(std::string_view text);

// Reads the stream-sink argument (a String holding the port's number) and
// creates the stream's closer with one reference.
Result<StreamSink> decode_stream_sink_arg(WireReader& reader);

// Job bodies run by the worker pool; each posts the plain success reply.
void library_init_job(DartPort reply_port);
void create_log_stream_job(StreamSink sink, DartPort reply_port);

}  // namespace kest::bridge
