#include <stdexcept>

#include "matrix_storage.h"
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
// contiguous loop; no column-major temporary is needed. Single-threaded on
// purpose: on a busy two-core machine an OpenMP region here waited a whole
// scheduler slice for its second thread. Measured again with warm blocks, a
// region from 256 x 256 up was 1.4x (2048) to 90x (256) slower than this loop.
template <typename Combine>
Tensor elementwise(const Tensor& a, const Tensor& b, const char* tag, Combine combine) {
    require_same_shape(a, b);
    Tensor::Matrix values = unwritten_matrix(a.data.rows(), a.data.cols());
    values.array() = combine(a.data.array(), b.data.array());
    Tensor result(std::move(values));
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
    Matrix values = unwritten_matrix(data.rows(), data.cols());
    values.array() = x * data.array();
    Tensor result(std::move(values));
    if (record_operation(result, op_tag::mul_scalar, {this})) {
        result.scalar = x;
    }
    return result;
}
