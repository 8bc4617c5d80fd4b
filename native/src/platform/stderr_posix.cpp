#include "platform/stderr.h"

#include <unistd.h>

#include <cerrno>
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
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace kest::platform
