// The library's C exports of the bridge: nothing here throws or fails across
// the boundary; requests outside the interface end the process instead.

#include <algorithm>
#include <cstring>
#include <new>

#include "bridge/dispatch.h"
#include "bridge/fatal.h"
#include "bridge/runtime.h"
#include "kest_lib_corvane.h"

namespace {

constexpr std::int32_t kContentHash = 416484192;
constexpr std::string_view kBufferExport = "byte buffers";

// A buffer the host cannot get is the same breach of the interface as a
// request it cannot encode: there is no sound answer.
std::uint8_t* allocate_or_fatal(std::int32_t capacity) {
    if (capacity < 0) kest::bridge::fatal_request(kBufferExport, "negative buffer capacity");
    std::uint8_t* buffer = kest::bridge::allocate_buffer(capacity);
    if (buffer == nullptr && capacity > 0) kest::bridge::fatal_request(kBufferExport, "out of memory");
    return buffer;
}

// Replies are exactly their length, allocated as request buffers are.
KestSyncReply to_sync_reply(const kest::bridge::Reply& reply) {
    const auto length = static_cast<std::int32_t>(reply.size());
    std::uint8_t* bytes = allocate_or_fatal(length);
    std::copy(reply.begin(), reply.end(), bytes);
    return KestSyncReply{bytes, length};
}

}  // namespace

extern "C" {

int32_t kest_content_hash(void) { return kContentHash; }

KestSyncReply kest_dispatch_sync(int32_t func_id, uint8_t* request, int32_t capacity, int32_t length) {
    return to_sync_reply(kest::bridge::api_dispatch_sync(func_id, request, capacity, length));
}

void kest_dispatch_async(int32_t func_id, int64_t reply_port, uint8_t* request, int32_t capacity, int32_t length) {
    kest::bridge::api_dispatch_primary(func_id, reply_port, request, capacity, length);
}

uint8_t* kest_buffer_new(int32_t capacity) { return allocate_or_fatal(capacity); }

uint8_t* kest_buffer_resize(uint8_t* ptr, int32_t old_capacity, int32_t new_capacity) {
    if (old_capacity < 0) kest::bridge::fatal_request(kBufferExport, "negative buffer capacity");
    std::uint8_t* resized = allocate_or_fatal(new_capacity);
    if (ptr != nullptr && resized != nullptr) {
        std::memcpy(resized, ptr, static_cast<std::size_t>(std::min(old_capacity, new_capacity)));
    }
    kest::bridge::free_buffer(ptr, old_capacity);
    return resized;
}

void kest_buffer_free(uint8_t* ptr, int32_t capacity) { kest::bridge::free_buffer(ptr, capacity); }

void kest_reply_free(uint8_t* ptr, int32_t len) { kest::bridge::free_buffer(ptr, len); }

void kest_store_dart_post_cobject(bool (*post)(int64_t port, void* message)) {
    kest::bridge::set_post_function(post);
}

}  // extern "C"
