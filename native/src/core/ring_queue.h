#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

// A first-in first-out queue over a ring of slots that it keeps: once it has
// grown to its peak size, pushing and popping allocate nothing (a std::deque
// allocates a block every few pushes).

namespace kest {

template <class T>
class RingQueue {
public:
    void reserve(std::size_t count) {
        if (count > slots_.size()) regrow(count);
    }

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    void push_back(T value) {
        if (count_ == slots_.size()) regrow(slots_.empty() ? kFirstSlots : slots_.size() * 2);
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }

    T& front() { return *slots_[head_]; }

    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

    void swap(RingQueue& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

private:
    static constexpr std::size_t kFirstSlots = 8;

    void regrow(std::size_t slots) {
        std::vector<std::optional<T>> grown(slots);
        for (std::size_t i = 0; i < count_; ++i) grown[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        slots_ = std::move(grown);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace kest
