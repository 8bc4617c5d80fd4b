/*
 * Starts named threads and makes sure a handle never drops a running std::thread, which would
 * terminate the process.
 */
#include "core/thread.h"

#include <system_error>

#include "platform/thread.h"

namespace kest {

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread terminates the process, so the old thread is
        // waited for first.
        join();
        name_ = std::move(other.name_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> body) {
    NamedThread handle;
    handle.name_ = name;
    try {
        handle.thread_ = std::thread([name = std::move(name), body = std::move(body)] {
            platform::set_current_thread_name(name);
            body();
        });
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return handle;
}

void NamedThread::join() {
    if (!thread_.joinable()) return;
    // A thread cannot wait for itself; detaching leaves the handle unjoinable, so its destructor
    // is then harmless.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

}  // namespace kest
