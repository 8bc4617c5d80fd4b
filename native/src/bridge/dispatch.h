#pragma once

#include <cstdint>

#include "bridge/runtime.h"
#include "bridge/wire_reply.h"

// The two dispatchers behind the entry points. Both take ownership of the
// request buffer. A request outside the interface ends the process.

namespace kest::bridge {

// Ids 1 and 4 to 20: runs the call on this thread and returns the reply.
Reply api_dispatch_sync(std::int32_t func_id, std::uint8_t* request, std::int32_t capacity, std::int32_t length);

// Ids 2 and 3: decodes here, queues the job and returns; the job posts the
// reply to `reply_port`.
void api_dispatch_primary(std::int32_t func_id, DartPort reply_port, std::uint8_t* request, std::int32_t capacity,
                          std::int32_t length);

}  // namespace kest::bridge
