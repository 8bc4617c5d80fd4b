#pragma once

#include <new>
#include <utility>

namespace kest {

// A process-wide value that is built on first use and never destroyed: state
// that lives "until the process ends" must not be torn down by exit handlers
// while other threads (or the host) may still reach it.
template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    ~Immortal() = default;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kest
