#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

// Lock order, taken left to right and never the other way round:
//   session registry -> a session's mutex -> RecorderSlot -> VideoDims
//     -> the log sink's mutex (innermost).
// Further pairs: RecorderSlot -> a RecordingWriter's queue mutex (innermost;
//   never held during a file write); LatestFrameSlot -> FramePool (innermost);
//   AudioRing consumer mutex -> Volume read lock;
//   a paced VideoRegulator's queue mutex -> LatestFrameSlot, VideoDims (its
//   first frame is delivered under it).
// A session's mutex is never taken while the registry lock is held.

namespace kest {

// A value reachable only through a lock guard.
template <class T>
class Mutexed {
public:
    template <class Lock, class V>
    class Guard {
    public:
        Guard(std::mutex& m, V& v) : lock_(m), value_(&v) {}
        Guard(Lock held, V& v) : lock_(std::move(held)), value_(&v) {}
        V& operator*() const { return *value_; }
        V* operator->() const { return value_; }

    private:
        Lock lock_;
        V* value_;
    };

    Mutexed() = default;
    template <class... Args>
    explicit Mutexed(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Mutexed(T value) : value_(std::move(value)) {}
    Mutexed(const Mutexed&) = delete;
    Mutexed& operator=(const Mutexed&) = delete;

    Guard<std::unique_lock<std::mutex>, T> lock() { return {mutex_, value_}; }

    // The guard once the lock is free, or nothing when `deadline` passes
    // first. It polls, so it belongs on stop paths, never on hot paths.
    std::optional<Guard<std::unique_lock<std::mutex>, T>> try_lock_until(
        std::chrono::steady_clock::time_point deadline) {
        constexpr std::chrono::milliseconds kRetryNap{2};
        while (true) {
            std::unique_lock held(mutex_, std::try_to_lock);
            if (held.owns_lock()) return Guard<std::unique_lock<std::mutex>, T>(std::move(held), value_);
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(kRetryNap);
        }
    }

private:
    std::mutex mutex_;
    T value_{};
};

// A value behind a reader-writer lock.
template <class T>
class RwLocked {
public:
    template <class Lock, class V>
    class Guard {
    public:
        Guard(std::shared_mutex& m, V& v) : lock_(m), value_(&v) {}
        V& operator*() const { return *value_; }
        V* operator->() const { return value_; }

    private:
        Lock lock_;
        V* value_;
    };

    RwLocked() = default;
    explicit RwLocked(T value) : value_(std::move(value)) {}
    RwLocked(const RwLocked&) = delete;
    RwLocked& operator=(const RwLocked&) = delete;

    Guard<std::shared_lock<std::shared_mutex>, const T> read() { return {mutex_, value_}; }
    Guard<std::unique_lock<std::shared_mutex>, T> write() { return {mutex_, value_}; }

private:
    std::shared_mutex mutex_;
    T value_{};
};

template <class T>
using SharedMutexed = std::shared_ptr<Mutexed<T>>;
template <class T>
using SharedRwLocked = std::shared_ptr<RwLocked<T>>;

}  // namespace kest
