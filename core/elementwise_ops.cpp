#include <stdexcept>

#include "core/gradient_rules.h"
#include "core/machinery/matrix_storage.h"
#include "core/machinery/parallel_ranges.h"
#include "core/machinery/vector_loops.h"
#include "core/messages.h"
#include "core/recording.h"

namespace {

void require_same_shape(const Tensor& a, const Tensor& b) {
    if (a.data.rows() != b.data.rows() || a.data.cols() != b.data.cols()) {
        throw std::runtime_error(message::elementwise_shapes);
    }
}

// A result of the given shape whose values compute(out, begin, end) writes
// over the flat range [begin, end); large results are computed in parallel.
// Its gradient is made only if a backward pass reaches it.
template <typename Compute>
Tensor fresh_result(Eigen::Index rows, Eigen::Index cols, Compute compute) {
    Tensor result(unwritten_matrix(rows, cols));
    double* out = result.data.data();
    for_each_range(result.data.size(), [&](std::int64_t begin, std::int64_t end) { compute(out + begin, begin, end); });
    return result;
}

// Both operands are row-major blocks of one shape, so the result is one flat loop.
Tensor elementwise(const Tensor& a, const Tensor& b, OpTag tag, Combine op) {
    require_same_shape(a, b);
    Tensor result = fresh_result(a.data.rows(), a.data.cols(), [&](double* out, std::int64_t begin, std::int64_t end) {
        combine(op, a.data.data() + begin, b.data.data() + begin, out, end - begin);
    });
    record_operation(result, tag, a, b);
    return result;
}

// The rules of "+" and "-" read only the result's grad; those of "*" and "/"
// also read both operands' values.
void require_grad_shapes(const Tensor& t) {
    require_shape(parent(t, 0).grad_block(), t.grad_block(), message::elementwise_shapes);
    require_shape(parent(t, 1).grad_block(), t.grad_block(), message::elementwise_shapes);
}

void require_grad_and_data_shapes(const Tensor& t) {
    for (const Tensor* p : {&parent(t, 0), &parent(t, 1)}) {
        require_shape(p->grad_block(), t.grad_block(), message::elementwise_shapes);
        require_shape(p->data, t.grad_block(), message::elementwise_shapes);
    }
}

Contribution term(const Tensor& t, Term kind, double factor = 1.0, const Tensor* x = nullptr,
                  const Tensor* y = nullptr, bool subtract = false) {
    return {kind, factor, gradient_values(t), x ? x->data.data() : nullptr, y ? y->data.data() : nullptr, subtract};
}

}  // namespace

Tensor Tensor::operator+(const Tensor& other) const { return elementwise(*this, other, OpTag::add, Combine::add); }

// When both parents are one tensor (x + x, x * x), its two equal
// contributions are added as one doubled contribution, in one pass over its
// gradient.
void add_rule(const Tensor& t) {
    require_grad_shapes(t);
    const std::int64_t count = t.grad_block().size();
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    if (&a == &b) {
        add_to_parents(count, {a, term(t, Term::scaled_g, 2.0)});
        return;
    }
    add_to_parents(count, {a, term(t, Term::g)}, {b, term(t, Term::g)});
}

Tensor Tensor::operator-(const Tensor& other) const {
    return elementwise(*this, other, OpTag::sub, Combine::subtract);
}

void sub_rule(const Tensor& t) {
    require_grad_shapes(t);
    add_to_parents(t.grad_block().size(), {parent(t, 0), term(t, Term::g)},
                   {parent(t, 1), term(t, Term::g, 1.0, nullptr, nullptr, true)});
}

Tensor Tensor::operator*(const Tensor& other) const {
    return elementwise(*this, other, OpTag::mul, Combine::multiply);
}

void mul_rule(const Tensor& t) {
    require_grad_and_data_shapes(t);
    const std::int64_t count = t.grad_block().size();
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    if (&a == &b) {
        add_to_parents(count, {a, term(t, Term::scaled_g_times_x, 2.0, &a)});
        return;
    }
    add_to_parents(count, {a, term(t, Term::g_times_x, 1.0, &b)}, {b, term(t, Term::g_times_x, 1.0, &a)});
}

Tensor Tensor::operator/(const Tensor& other) const {
    return elementwise(*this, other, OpTag::div, Combine::divide);
}

void div_rule(const Tensor& t) {
    require_grad_and_data_shapes(t);
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    add_to_parents(t.grad_block().size(), {a, term(t, Term::g_over_x, 1.0, &b)},
                   {b, term(t, Term::g_times_x_over_y_squared, 1.0, &a, &b, true)});
}

Tensor Tensor::operator*(double x) const {
    Tensor result = fresh_result(data.rows(), data.cols(), [&](double* out, std::int64_t begin, std::int64_t end) {
        scale(x, data.data() + begin, out, end - begin);
    });
    if (record_operation(result, OpTag::mul_scalar, *this)) {
        result.scalar = x;
    }
    return result;
}

void mul_scalar_rule(const Tensor& t) {
    Tensor& a = parent(t, 0);
    require_shape(a.grad_block(), t.grad_block(), message::elementwise_shapes);
    add_to_parents(t.grad_block().size(), {a, term(t, Term::scaled_g, t.scalar)});
}
