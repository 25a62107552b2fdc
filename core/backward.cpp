#include <utility>

#include "core/gradient_rules.h"
#include "core/machinery/matrix_storage.h"

namespace {

// A leaf (none) has no rule.
void apply_gradient_rule(const Tensor& t) {
    if (const auto rule = op_tag_row(t.op).rule.apply) {
        rule(t);
    }
}

// The pass's lists live on between passes, one set per thread, so that a
// small graph's pass allocates nothing; those of a large graph are let go.
constexpr std::size_t largest_kept_list = 4096;

template <typename Item>
void let_go_if_large(std::vector<Item>& list) {
    if (list.capacity() > largest_kept_list) {
        std::vector<Item>().swap(list);
    }
}

}  // namespace

// Depth-first post-order (every tensor after all of its parents, the start
// tensor last). Iterative with an explicit stack, because recorded chains can
// be far deeper than the call stack allows. A tensor is marked with the number
// of the pass that reached it, so each is taken once; the start tensor's owner
// keeps the whole graph alive, so plain pointers suffice.
void Tensor::backward_order(Tensor& start, std::vector<Tensor*>& order) {
    struct Frame {
        Tensor* tensor;
        std::size_t next_parent;
    };
    static std::uint64_t passes = 0;  // under the interpreter lock, like every call
    const std::uint64_t pass = ++passes;
    thread_local std::vector<Frame> stack;
    stack.clear();
    start.reached_by_pass_ = pass;
    stack.push_back({&start, 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next_parent < frame.tensor->parents.size()) {
            Tensor* next = frame.tensor->parents[frame.next_parent++].get();
            if (next->reached_by_pass_ != pass) {
                next->reached_by_pass_ = pass;
                stack.push_back({next, 0});
            }
        } else {
            order.push_back(frame.tensor);
            stack.pop_back();
        }
    }
    let_go_if_large(stack);
}

// Every gradient the pass writes is made before any rule runs, so a pass too
// large for memory fails at once, having changed nothing. The seed is one
// value everywhere, and so stays unwritten.
void Tensor::backward() {
    // Throws std::bad_weak_ptr for a tensor that no shared_ptr owns, and keeps the graph alive meanwhile.
    const std::shared_ptr<Tensor> owner = shared_from_this();
    thread_local std::vector<Tensor*> order;
    order.clear();
    backward_order(*this, order);
    for (Tensor* t : order) {
        t->make_grad_block();
    }
    if (grad_.rows() != data.rows() || grad_.cols() != data.cols()) {
        grad_ = unwritten_matrix(data.rows(), data.cols());
    }
    set_grad_uniform(1.0);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        apply_gradient_rule(**it);
    }
    let_go_if_large(order);
}
