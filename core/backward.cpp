#include <unordered_set>
#include <utility>

#include "core/gradient_rules.h"

namespace {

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
