#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/error.h"

namespace kest {

// A std::thread that carries a name and is joined by its owner: join() or the
// destructor, whichever comes first.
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
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::thread thread_;
};

}  // namespace kest
