#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/ring_queue.h"

// Multi-producer, single-consumer channels. Dropping every Sender disconnects
// the channel once the queue has drained; dropping the Receiver makes every
// later send fail and drops what was still queued.

namespace kest {

enum class SendError { Full, Disconnected };
enum class RecvError { Timeout, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::optional<std::size_t> cap) : capacity(cap) {
        if (capacity) queue.reserve(*capacity);
    }

    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    RingQueue<T> queue;
    std::optional<std::size_t> capacity;  // empty: unbounded
    // Starts at 1 for the Sender that bounded or unbounded makes; only copies add to it.
    std::size_t senders = 1;
    bool receiver_alive = true;

    // Call with the mutex held. An empty capacity never counts as full.
    bool full() const { return capacity && queue.size() >= *capacity; }
};

}  // namespace detail

template <class T>
class Sender {
public:
    // Adopts the count already in the state instead of raising it, so a second Sender must come
    // from copying, not from this constructor.
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    // Taking the argument by value serves copy and move alike. After the swap it holds the old
    // state, and its destructor gives up that sender's place; self-assignment is harmless too.
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Blocks while the channel is full. On disconnection the value is handed back.
    std::optional<T> send(T value) {
        std::unique_lock lock(state_->mutex);
        // Also wakes when the receiver goes, or a sender blocked on a full queue would wait
        // forever. That case is tested first below, so nothing is queued for a dead receiver.
        state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
        if (!state_->receiver_alive) return std::optional<T>(std::move(value));
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return std::nullopt;
    }

    // Waits at most `timeout` for room. On failure the value is handed back
    // together with the reason (Full: still no room when the time ran out).
    std::optional<std::pair<SendError, T>> send_timeout(T value, std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait_for(lock, timeout, [&] { return !state_->receiver_alive || !state_->full(); });
        return offer(lock, std::move(value));
    }

    // Never blocks. On failure the value is handed back together with the reason.
    std::optional<std::pair<SendError, T>> try_send(T value) {
        std::unique_lock lock(state_->mutex);
        return offer(lock, std::move(value));
    }

    bool is_disconnected() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    // Queues the value if there is room, with the channel's lock held.
    std::optional<std::pair<SendError, T>> offer(std::unique_lock<std::mutex>& lock, T value) {
        if (!state_->receiver_alive) return std::pair{SendError::Disconnected, std::move(value)};
        if (state_->full()) return std::pair{SendError::Full, std::move(value)};
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return std::nullopt;
    }

    void release() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        // Only the last sender's exit changes what the receiver waits for; without this wake-up,
        // recv would sleep on an empty queue forever.
        if (last) state_->readable.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            // Leaves the old channel first, so its senders learn that this receiver is gone before
            // the state pointer is replaced.
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::variant<T, RecvError> recv_timeout(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        // The predicate is checked once more at the deadline, so a value that arrived by then is
        // still delivered.
        const bool ready = state_->readable.wait_for(
            lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!ready) return RecvError::Timeout;
        return take(lock);
    }

    std::variant<T, RecvError> try_recv() {
        std::unique_lock lock(state_->mutex);
        // Timeout here means empty for now, with senders still alive.
        if (state_->queue.empty() && state_->senders > 0) return RecvError::Timeout;
        return take(lock);
    }

    // Blocks until a value arrives or every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        auto result = take(lock);
        if (auto* value = std::get_if<T>(&result)) return std::move(*value);
        return std::nullopt;
    }

private:
    // Needs the lock held and either a queued value or no senders left, since an empty queue is
    // reported as Disconnected. Queued values therefore come out before the disconnection shows.
    // On success it returns with the lock released.
    std::variant<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return RecvError::Disconnected;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        lock.unlock();
        // One pop frees one place, so waking one sender is enough.
        state_->writable.notify_one();
        return value;
    }

    void release() {
        if (!state_) return;
        RingQueue<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->writable.notify_all();
        state_.reset();
        // `dropped` is destroyed here, outside the lock: queued values may
        // return buffers to pools that take locks of their own.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::nullopt);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kest
