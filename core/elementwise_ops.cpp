#include <stdexcept>

#include "core/gradient_rules.h"
#include "core/messages.h"
#include "core/parallel_ranges.h"
#include "core/recording.h"

namespace {

using Matrix = Tensor::Matrix;

void require_same_shape(const Tensor& a, const Tensor& b) {
    if (a.data.rows() != b.data.rows() || a.data.cols() != b.data.cols()) {
        throw std::runtime_error(message::elementwise_shapes);
    }
}

using Values = Eigen::Map<Eigen::ArrayXd>;
using Operand = Eigen::Map<const Eigen::ArrayXd>;

// A result of the given shape whose values compute(values, begin, end) writes
// element by element over the flat row-major range [begin, end), with a zero
// gradient. Large results are computed in parallel, and each thread zeroes the
// part of the gradient beside the values it wrote: zeroing the gradient costs
// as much as computing the values, and a part a core wrote stays in its cache.
template <typename Compute>
Tensor fresh_result(Eigen::Index rows, Eigen::Index cols, Compute compute) {
    Matrix values = unwritten_matrix(rows, cols);
    Matrix grad = unwritten_matrix(rows, cols);
    double* const v = values.data();
    double* const g = grad.data();
    for_each_range(values.size(), [&](std::int64_t begin, std::int64_t end) {
        compute(Values(v + begin, end - begin), begin, end);
        Values(g + begin, end - begin).setZero();
    });
    Tensor result;
    result.data.swap(values);
    result.grad.swap(grad);
    return result;
}

// Both operands are row-major blocks of one shape, so the result is one flat loop.
template <typename Combine>
Tensor elementwise(const Tensor& a, const Tensor& b, const char* tag, Combine combine) {
    require_same_shape(a, b);
    const double* const x = a.data.data();
    const double* const y = b.data.data();
    Tensor result = fresh_result(a.data.rows(), a.data.cols(), [&](Values values, std::int64_t begin, std::int64_t end) {
        values = combine(Operand(x + begin, end - begin), Operand(y + begin, end - begin));
    });
    record_operation(result, tag, {&a, &b});
    return result;
}

// The rules of "+" and "-" read only the result's grad; those of "*" and "/"
// also read both operands' values.
void require_grad_shapes(const Tensor& t) {
    require_shape(parent(t, 0).grad, t.grad, message::elementwise_shapes);
    require_shape(parent(t, 1).grad, t.grad, message::elementwise_shapes);
}

void require_grad_and_data_shapes(const Tensor& t) {
    for (const Tensor* p : {&parent(t, 0), &parent(t, 1)}) {
        require_shape(p->grad, t.grad, message::elementwise_shapes);
        require_shape(p->data, t.grad, message::elementwise_shapes);
    }
}

}  // namespace

Tensor Tensor::operator+(const Tensor& other) const {
    return elementwise(*this, other, op_tag::add, [](const auto& a, const auto& b) { return a + b; });
}

void add_rule(const Tensor& t) {
    require_grad_shapes(t);
    parent(t, 0).grad += t.grad;
    parent(t, 1).grad += t.grad;
}

Tensor Tensor::operator-(const Tensor& other) const {
    return elementwise(*this, other, op_tag::sub, [](const auto& a, const auto& b) { return a - b; });
}

void sub_rule(const Tensor& t) {
    require_grad_shapes(t);
    parent(t, 0).grad += t.grad;
    parent(t, 1).grad -= t.grad;
}

Tensor Tensor::operator*(const Tensor& other) const {
    return elementwise(*this, other, op_tag::mul, [](const auto& a, const auto& b) { return a * b; });
}

void mul_rule(const Tensor& t) {
    require_grad_and_data_shapes(t);
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    a.grad.array() += t.grad.array() * b.data.array();
    b.grad.array() += t.grad.array() * a.data.array();
}

Tensor Tensor::operator/(const Tensor& other) const {
    return elementwise(*this, other, op_tag::div, [](const auto& a, const auto& b) { return a / b; });
}

void div_rule(const Tensor& t) {
    require_grad_and_data_shapes(t);
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    a.grad.array() += t.grad.array() / b.data.array();
    b.grad.array() -= t.grad.array() * a.data.array() / b.data.array().square();
}

Tensor Tensor::operator*(double x) const {
    const double* const operand = data.data();
    Tensor result = fresh_result(data.rows(), data.cols(), [&](Values values, std::int64_t begin, std::int64_t end) {
        values = x * Operand(operand + begin, end - begin);
    });
    if (record_operation(result, op_tag::mul_scalar, {this})) {
        result.scalar = x;
    }
    return result;
}

void mul_scalar_rule(const Tensor& t) {
    Tensor& a = parent(t, 0);
    require_shape(a.grad, t.grad, message::elementwise_shapes);
    a.grad += t.scalar * t.grad;
}
