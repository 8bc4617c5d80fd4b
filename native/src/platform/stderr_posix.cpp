#include "platform/stderr.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace kest::platform {

namespace {

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the
// host's process. Block it for this thread while writing and swallow the one
// our write caused, so a broken standard error only loses the line.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (raised_ && !already_pending_) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void note_broken_pipe() { raised_ = true; }

private:
    sigset_t pipe_set_;
    sigset_t previous_;
    bool already_pending_ = false;
    bool raised_ = false;
};

}  // namespace

void write_stderr(std::string_view bytes) {
    std::lock_guard guard(stderr_lock());
    SigpipeGuard sigpipe;
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EPIPE) sigpipe.note_broken_pipe();
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace kest::platform
