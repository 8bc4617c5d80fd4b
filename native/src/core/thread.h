#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace kest {

// A std::thread that carries a name and is joined by its owner: join(),
// join_until() or the destructor, whichever comes first.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread() { join(); }

    // Starts `body` on a new thread named `name`. Fails with the operating
    // system's text when the thread cannot be created.
    static Result<NamedThread> spawn(std::string name, std::function<void()> body);

    bool joinable() const { return thread_.joinable(); }
    // Waits for the thread to end; does nothing when it was already joined or
    // when called from the thread itself (which then detaches it).
    void join();
    // Waits for the thread to end until `deadline`. A thread still running
    // then is detached and false is returned: whatever it uses must be kept
    // alive by what its body holds (shared handles), never by its owner.
    bool join_until(std::chrono::steady_clock::time_point deadline);
    const std::string& name() const { return name_; }

private:
    // Set once the body and everything it captured have been released.
    struct Completion {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };

    std::string name_;
    std::thread thread_;
    std::shared_ptr<Completion> completion_;
};

}  // namespace kest
