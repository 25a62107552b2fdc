#include <stdexcept>

#include "core/gradient_rules.h"
#include "core/messages.h"
#include "core/recording.h"

namespace {

using Matrix = Tensor::Matrix;

void require_same_shape(const Tensor& a, const Tensor& b) {
    if (a.data.rows() != b.data.rows() || a.data.cols() != b.data.cols()) {
        throw std::runtime_error(message::elementwise_shapes);
    }
}

// Both operands are row-major blocks of one shape, so the result is one
// contiguous loop; no column-major temporary is needed. Single-threaded on
// purpose: on a busy two-core machine an OpenMP region here waited a whole
// scheduler slice for its second thread. Measured again with warm blocks, a
// region from 256 x 256 up was 1.4x (2048) to 90x (256) slower than this loop.
template <typename Combine>
Tensor elementwise(const Tensor& a, const Tensor& b, const char* tag, Combine combine) {
    require_same_shape(a, b);
    Matrix values = unwritten_matrix(a.data.rows(), a.data.cols());
    values.array() = combine(a.data.array(), b.data.array());
    Tensor result(std::move(values));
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
    Matrix values = unwritten_matrix(data.rows(), data.cols());
    values.array() = x * data.array();
    Tensor result(std::move(values));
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
