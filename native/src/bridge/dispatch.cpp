/*
 * Turns raw requests into calls. Both dispatchers make sure the worker pool exists, check the
 * function id and then hand the buffer to a WireReader; a failure in any of these steps ends the
 * process. The synchronous path runs the wire function of a table row and returns its reply, while
 * the other decodes on the calling thread and leaves the work to a pool job.
 */
#include "bridge/dispatch.h"

#include <fmt/format.h>

#include "bridge/async_jobs.h"
#include "bridge/fatal.h"
#include "bridge/message_table.h"
#include "bridge/wire_function.h"

namespace kest::bridge {

namespace {

constexpr std::int32_t kLibraryInitId = 2;
constexpr std::int32_t kCreateLogStreamId = 3;

void ensure_handler_or_fatal(std::string_view entry_point) {
    if (auto ready = ensure_handler(); !ready) fatal_request(entry_point, ready.error().debug());
}

void queue_or_fatal(std::function<void()> job) {
    if (auto queued = queue_job(std::move(job)); !queued) fatal_request(kAsyncEntryPoint, queued.error().debug());
}

}  // namespace

Reply api_dispatch_sync(std::int32_t func_id, std::uint8_t* request, std::int32_t capacity, std::int32_t length) {
    ensure_handler_or_fatal(kSyncEntryPoint);
    const auto row = find_sync_row(func_id);
    if (!row) fatal_request(kSyncEntryPoint, fmt::format("function id {} is not served here", func_id));
    WireReader reader = value_or_fatal(WireReader::create(request, capacity, length), kSyncEntryPoint);
    return row->wire(std::move(reader));
}

void api_dispatch_primary(std::int32_t func_id, DartPort reply_port, std::uint8_t* request, std::int32_t capacity,
                          std::int32_t length) {
    ensure_handler_or_fatal(kAsyncEntryPoint);
    if (func_id != kLibraryInitId && func_id != kCreateLogStreamId) {
        fatal_request(kAsyncEntryPoint, fmt::format("function id {} is not served here", func_id));
    }
    WireReader reader = value_or_fatal(WireReader::create(request, capacity, length), kAsyncEntryPoint);
    if (func_id == kLibraryInitId) {
        // This function takes no arguments, so the request must already be at its end.
        end_or_fatal(reader, kAsyncEntryPoint);
        queue_or_fatal([reply_port] { library_init_job(reply_port); });
        return;
    }
    StreamSink sink = value_or_fatal(decode_stream_sink_arg(reader), kAsyncEntryPoint);
    end_or_fatal(reader, kAsyncEntryPoint);
    // `mutable` lets the job move its sink out, so the queued closure does not keep an extra
    // reference to the closer.
    queue_or_fatal([sink = std::move(sink), reply_port]() mutable { create_log_stream_job(std::move(sink), reply_port); });
}

}  // namespace kest::bridge
