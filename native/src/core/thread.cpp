#include "core/thread.h"

#include <system_error>

#include "platform/thread.h"

namespace kest {

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        name_ = std::move(other.name_);
        thread_ = std::move(other.thread_);
        completion_ = std::move(other.completion_);
    }
    return *this;
}

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> body) {
    NamedThread handle;
    handle.name_ = name;
    handle.completion_ = std::make_shared<Completion>();
    try {
        handle.thread_ = std::thread([name = std::move(name), body = std::move(body),
                                      completion = handle.completion_]() mutable {
            platform::set_current_thread_name(name);
            {
                // The body's captures go with it, before the end is announced,
                // so a join that saw the end waits for nothing more.
                auto run = std::move(body);
                run();
            }
            {
                std::lock_guard lock(completion->mutex);
                completion->done = true;
            }
            completion->ended.notify_all();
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

bool NamedThread::join_until(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return true;
    }
    bool ended = false;
    {
        std::unique_lock lock(completion_->mutex);
        ended = completion_->ended.wait_until(lock, deadline, [&] { return completion_->done; });
    }
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return ended;
}

}  // namespace kest
