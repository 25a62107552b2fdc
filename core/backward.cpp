#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "matmul_kernel.h"
#include "messages.h"
#include "op_tags.h"
#include "parallel_threads.h"
#include "tensor.h"

namespace {

using Matrix = Tensor::Matrix;

// Natively, a parent's matrices can be reassigned after the operation was
// recorded; a rule must then refuse rather than touch memory outside a matrix.
void require_shape(const Matrix& m, const Matrix& like, const char* message) {
    if (m.rows() != like.rows() || m.cols() != like.cols()) {
        throw std::runtime_error(message);
    }
}

Tensor& parent(const Tensor& t, std::size_t i) { return *t.parents[i]; }

void add_rule(const Tensor& t) {
    const Matrix& g = t.grad;
    require_shape(parent(t, 0).grad, g, message::elementwise_shapes);
    require_shape(parent(t, 1).grad, g, message::elementwise_shapes);
    parent(t, 0).grad += g;
    parent(t, 1).grad += g;
}

void sub_rule(const Tensor& t) {
    const Matrix& g = t.grad;
    require_shape(parent(t, 0).grad, g, message::elementwise_shapes);
    require_shape(parent(t, 1).grad, g, message::elementwise_shapes);
    parent(t, 0).grad += g;
    parent(t, 1).grad -= g;
}

void mul_rule(const Tensor& t) {
    const Matrix& g = t.grad;
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    for (const Tensor* p : {&a, &b}) {
        require_shape(p->grad, g, message::elementwise_shapes);
        require_shape(p->data, g, message::elementwise_shapes);
    }
    a.grad.array() += g.array() * b.data.array();
    b.grad.array() += g.array() * a.data.array();
}

void div_rule(const Tensor& t) {
    const Matrix& g = t.grad;
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    for (const Tensor* p : {&a, &b}) {
        require_shape(p->grad, g, message::elementwise_shapes);
        require_shape(p->data, g, message::elementwise_shapes);
    }
    a.grad.array() += g.array() / b.data.array();
    b.grad.array() -= g.array() * a.data.array() / b.data.array().square();
}

void mul_scalar_rule(const Tensor& t) {
    Tensor& a = parent(t, 0);
    require_shape(a.grad, t.grad, message::elementwise_shapes);
    a.grad += t.scalar * t.grad;
}

// target += the product, through a temporary that is freed right after the addition.
void add_product(Matrix& target, ProductOperands product) {
    Matrix contribution(product.rows, product.cols);
    product.out = contribution.data();
    settle_parallel_threads();
    multiply_into(product);
    target += contribution;
}

void matmul_rule(const Tensor& t) {
    const Matrix& g = t.grad;
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    if (a.data.cols() != b.data.rows() || g.rows() != a.data.rows() || g.cols() != b.data.cols()) {
        throw std::runtime_error(message::matmul_shapes);
    }
    require_shape(a.grad, a.data, message::matmul_shapes);
    require_shape(b.grad, b.data, message::matmul_shapes);
    add_product(a.grad, {g.data(), Orientation::as_stored, b.data.data(), Orientation::transposed, nullptr, g.rows(),
                         g.cols(), b.data.rows()});
    add_product(b.grad, {a.data.data(), Orientation::transposed, g.data(), Orientation::as_stored, nullptr,
                         a.data.cols(), a.data.rows(), g.cols()});
}

void sum_rule(const Tensor& t) {
    if (t.grad.size() != 1) {
        throw std::runtime_error(message::elementwise_shapes);
    }
    parent(t, 0).grad.array() += t.grad(0, 0);
}

// Shared by "get_row" and "slice": add G into the recorded selection of the parent.
void scatter_add_selection(const Tensor& t) {
    Matrix& target = parent(t, 0).grad;
    const std::int64_t n_rows = walk_length(t.selected_rows);
    const std::int64_t n_cols = walk_length(t.selected_cols);
    if (n_rows != t.grad.rows() || n_cols != t.grad.cols() || !walk_within(t.selected_rows, target.rows()) ||
        !walk_within(t.selected_cols, target.cols())) {
        throw std::out_of_range(message::index_out_of_range);
    }
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const std::int64_t row = walk_index(t.selected_rows, i);
        for (std::int64_t j = 0; j < n_cols; ++j) {
            target(row, walk_index(t.selected_cols, j)) += t.grad(i, j);
        }
    }
}

struct GradientRule {
    const char* tag;
    void (*apply)(const Tensor&);
};

// One row per recorded tag; a leaf ("") has no rule.
constexpr GradientRule gradient_rules[] = {
    {op_tag::add, add_rule},
    {op_tag::sub, sub_rule},
    {op_tag::mul, mul_rule},
    {op_tag::div, div_rule},
    {op_tag::mul_scalar, mul_scalar_rule},
    {op_tag::matmul, matmul_rule},
    {op_tag::sum, sum_rule},
    {op_tag::get_row, scatter_add_selection},
    {op_tag::slice, scatter_add_selection},
};

void apply_gradient_rule(const Tensor& t) {
    if (t.op.empty()) {
        return;
    }
    for (const GradientRule& rule : gradient_rules) {
        if (t.op == rule.tag) {
            rule.apply(t);
            return;
        }
    }
}

// Depth-first post-order (every tensor after all of its parents, the start
// tensor last). Iterative with an explicit stack, because recorded chains can
// be far deeper than the call stack allows.
std::vector<std::shared_ptr<Tensor>> backward_order(std::shared_ptr<Tensor> start) {
    struct Frame {
        std::shared_ptr<Tensor> tensor;
        std::size_t next_parent;
    };
    std::vector<std::shared_ptr<Tensor>> order;
    std::unordered_set<const Tensor*> visited;
    std::vector<Frame> stack;
    visited.insert(start.get());
    stack.push_back({std::move(start), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next_parent < frame.tensor->parents.size()) {
            const std::shared_ptr<Tensor>& next = frame.tensor->parents[frame.next_parent++];
            if (visited.insert(next.get()).second) {
                stack.push_back({next, 0});
            }
        } else {
            order.push_back(std::move(frame.tensor));
            stack.pop_back();
        }
    }
    return order;
}

}  // namespace

void Tensor::backward() {
    std::vector<std::shared_ptr<Tensor>> order = backward_order(shared_from_this());
    grad = Matrix::Ones(data.rows(), data.cols());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        apply_gradient_rule(**it);
    }
}
