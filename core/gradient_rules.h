#pragma once

#include <cstddef>
#include <stdexcept>

#include "core/tensor.h"

// The gradient rule that backward() applies to a result of each recorded
// operation. A rule adds the contribution of the result's grad to the grads of
// its parents; backward() has made every grad it reaches before any rule runs.
// Each rule is defined beside its forward operation (core/elementwise_ops.cpp,
// core/matrix_ops.cpp); core/backward.cpp maps the tags (core/op_tag.h) to the
// rules, and a tag without its rule fails the build there.

void add_rule(const Tensor& t);
void sub_rule(const Tensor& t);
void mul_rule(const Tensor& t);
void div_rule(const Tensor& t);
void mul_scalar_rule(const Tensor& t);
void matmul_rule(const Tensor& t);
void sum_rule(const Tensor& t);
// Shared by "get_row" and "slice": adds the result's grad into the recorded selection of the parent.
void scatter_add_selection(const Tensor& t);

inline Tensor& parent(const Tensor& t, std::size_t i) { return *t.parents[i]; }

// Natively, a parent's matrices can be reassigned after the operation was
// recorded; a rule must then refuse rather than touch memory outside a matrix.
inline void require_shape(const Tensor::Matrix& m, const Tensor::Matrix& like, const char* message) {
    if (m.rows() != like.rows() || m.cols() != like.cols()) {
        throw std::runtime_error(message);
    }
}
