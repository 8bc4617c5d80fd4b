#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.h"

// Our bridge runtime: Dart port posting, the worker pool and stream closers.

namespace kest::bridge {

using DartPort = std::int64_t;
using PostFn = bool (*)(std::int64_t port, void* message);

// Stores (or clears, with null) the host's post function.
void set_post_function(PostFn post);

// Posts one message of bytes to a port. Returns false when no post function is
// registered or it refused; the bytes are dropped either way after the call.
bool post_bytes(DartPort port, const std::vector<std::uint8_t>& bytes);

// The end-of-stream message: the action byte 2.
inline constexpr std::uint8_t kEndOfStreamAction = 2;

// The closer of one Dart stream. Shared by reference counting; destroying the
// last reference posts the end-of-stream message to the stream's port.
class StreamCloser {
public:
    explicit StreamCloser(DartPort port) : port_(port) {}
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
    ~StreamCloser();

    DartPort port() const { return port_; }

private:
    DartPort port_;
};

// A decoded stream argument: the closer handle and the port.
struct StreamSink {
    std::shared_ptr<StreamCloser> closer;
    DartPort port = 0;
};

StreamSink make_stream_sink(DartPort port);

// Creates the runtime's handler (worker pool) once; later calls return at once.
// Concurrent first calls wait for the one creation. Fails when the pool's
// threads cannot be started (then every later call fails too).
Status ensure_handler();

// Queues a job on the worker pool; fails when there is no pool to take it.
Status queue_job(std::function<void()> job);

// The runtime's default set-up: diagnostics on standard error for a fatal
// end of the process. Idempotent.
void run_default_setup();

// Request buffers of the host: `capacity` bytes from the library's allocator.
// A capacity of 0 gives a null pointer; so does an allocation that fails.
std::uint8_t* allocate_buffer(std::int32_t capacity);
void free_buffer(std::uint8_t* ptr, std::int32_t capacity);

}  // namespace kest::bridge
