/*
 * Keeps up to two shared handles inline beside a count, and the count alone decides what size(),
 * empty() and iteration see. Copying a list adds owners to the same tensors, moving hands the
 * ownership over, and clear() gives it up.
 */
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

// The declaration is enough, since a shared_ptr can hold, copy and release an incomplete type;
// tensor.h itself needs this header for its parents member.
class Tensor;

// The operands a recorded result was computed from, in operand order: at most
// two, held inline, so recording allocates nothing.
class ParentList {
public:
    using Handle = std::shared_ptr<Tensor>;

    ParentList() = default;
    ParentList(Handle first, Handle second) : handles_{std::move(first), std::move(second)}, count_(2) {}
    explicit ParentList(Handle only) : handles_{std::move(only), nullptr}, count_(1) {}
    ParentList(const ParentList&) = default;
    ParentList& operator=(const ParentList&) = default;
    // A list moved from is empty.
    ParentList(ParentList&& other) noexcept
        : handles_(std::move(other.handles_)), count_(std::exchange(other.count_, 0)) {}
    ParentList& operator=(ParentList&& other) noexcept {
        handles_ = std::move(other.handles_);
        count_ = std::exchange(other.count_, 0);
        return *this;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Unchecked: i must be below size(). In a one-operand list slot 1 is a null handle.
    Handle& operator[](std::size_t i) { return handles_[i]; }
    const Handle& operator[](std::size_t i) const { return handles_[i]; }
    Handle* begin() { return handles_.data(); }
    Handle* end() { return handles_.data() + count_; }
    const Handle* begin() const { return handles_.data(); }
    const Handle* end() const { return handles_.data() + count_; }

    void clear() {
        handles_ = {};
        count_ = 0;
    }

private:
    std::array<Handle, 2> handles_{};
    std::size_t count_ = 0;
};
