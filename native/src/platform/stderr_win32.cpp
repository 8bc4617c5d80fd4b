#include "platform/stderr.h"

#include <windows.h>

#include <mutex>

namespace kest::platform {

namespace {

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void write_stderr(std::string_view bytes) {
    std::lock_guard guard(stderr_lock());
    // A process without a console or redirected handle has none: the line is dropped.
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() > 0x10000000 ? 0x10000000 : bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

}  // namespace kest::platform
