#include <stdexcept>

#include "messages.h"
#include "op_tags.h"
#include "recording.h"

namespace {

void require_same_shape(const Tensor& a, const Tensor& b) {
    if (a.data.rows() != b.data.rows() || a.data.cols() != b.data.cols()) {
        throw std::runtime_error(message::elementwise_shapes);
    }
}

// Both operands are row-major blocks of one shape, so the result is one
// contiguous loop; no column-major temporary is needed.
template <typename Combine>
Tensor elementwise(const Tensor& a, const Tensor& b, const char* tag, Combine combine) {
    require_same_shape(a, b);
    Tensor result(Tensor::Matrix(combine(a.data.array(), b.data.array())));
    record_operation(result, tag, {&a, &b});
    return result;
}

}  // namespace

Tensor Tensor::operator+(const Tensor& other) const {
    return elementwise(*this, other, op_tag::add, [](const auto& a, const auto& b) { return a + b; });
}

Tensor Tensor::operator-(const Tensor& other) const {
    return elementwise(*this, other, op_tag::sub, [](const auto& a, const auto& b) { return a - b; });
}

Tensor Tensor::operator*(const Tensor& other) const {
    return elementwise(*this, other, op_tag::mul, [](const auto& a, const auto& b) { return a * b; });
}

Tensor Tensor::operator/(const Tensor& other) const {
    return elementwise(*this, other, op_tag::div, [](const auto& a, const auto& b) { return a / b; });
}

Tensor Tensor::operator*(double x) const {
    Tensor result(Matrix(x * data.array()));
    if (record_operation(result, op_tag::mul_scalar, {this})) {
        result.scalar = x;
    }
    return result;
}
