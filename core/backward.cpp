#include <unordered_set>
#include <utility>

#include "core/gradient_rules.h"

namespace {

struct GradientRule {
    OpTag tag;
    const char* name;
    void (*apply)(const Tensor&);
};

// One row per recorded tag, with its name; a leaf (none) has no rule.
constexpr GradientRule gradient_rules[] = {
    {OpTag::add, "+", add_rule},
    {OpTag::sub, "-", sub_rule},
    {OpTag::mul, "*", mul_rule},
    {OpTag::div, "/", div_rule},
    {OpTag::mul_scalar, "*_scalar", mul_scalar_rule},
    {OpTag::matmul, "matmul", matmul_rule},
    {OpTag::sum, "sum", sum_rule},
    {OpTag::get_row, "get_row", scatter_add_selection},
    {OpTag::slice, "slice", scatter_add_selection},
};

const GradientRule* rule_of(OpTag tag) {
    for (const GradientRule& rule : gradient_rules) {
        if (rule.tag == tag) {
            return &rule;
        }
    }
    return nullptr;
}

void apply_gradient_rule(const Tensor& t) {
    if (const GradientRule* rule = rule_of(t.op)) {
        rule->apply(t);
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

const char* op_name(OpTag tag) {
    const GradientRule* rule = rule_of(tag);
    return rule == nullptr ? "" : rule->name;
}

// Every gradient the pass writes is made before any rule runs, so a pass too
// large for memory fails at once, having changed nothing.
void Tensor::backward() {
    std::vector<std::shared_ptr<Tensor>> order = backward_order(shared_from_this());
    for (const auto& t : order) {
        t->grad();
    }
    Matrix& seed = grad();
    seed.resize(data.rows(), data.cols());
    seed.setOnes();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        apply_gradient_rule(**it);
    }
}
