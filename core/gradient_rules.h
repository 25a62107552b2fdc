#pragma once

#include <cstddef>
#include <stdexcept>

#include "core/machinery/vector_loops.h"
#include "core/tensor.h"

// What the gradient rules (declared with their tags in core/op_tag.h, defined
// beside their forward operations) build on. A rule adds the contribution of
// the result's grad to the grads of its parents; backward() has made every
// grad's block before any rule runs. A grad that is still one value everywhere
// is read as that value, and the first contribution to it writes its block
// (value + contribution, as adding into the block would) instead of adding to
// it.

inline Tensor& parent(const Tensor& t, std::size_t i) { return *t.parents[i]; }

// A result's gradient as a rule's loop reads it: its block, or its one value.
inline Values gradient_values(const Tensor& t) {
    if (t.grad_is_uniform()) {
        return {nullptr, t.grad_uniform_value()};
    }
    return {t.grad_block().data(), 0.0};
}

// A contribution to a parent's gradient, its arrays as long as that gradient.
struct ToParent {
    Tensor& parent;
    Contribution contribution;
};

// Adds the contributions to their parents' gradients over `count` elements, in
// ranges shared like a forward loop's. Both contributions of a range are added
// before the next range, so a tensor that is both parents receives them in
// the same order as if each ran over the whole block. A contribution of one
// value to a gradient of one value leaves it one value, and writes nothing.
// (core/gradient_contributions.cpp)
void add_to_parents(std::int64_t count, const ToParent& first);
void add_to_parents(std::int64_t count, const ToParent& first, const ToParent& second);

// Natively, a parent's matrices can be reassigned after the operation was
// recorded; a rule must then refuse rather than touch memory outside a matrix.
inline void require_shape(const Tensor::Matrix& m, const Tensor::Matrix& like, const char* message) {
    if (m.rows() != like.rows() || m.cols() != like.cols()) {
        throw std::runtime_error(message);
    }
}
