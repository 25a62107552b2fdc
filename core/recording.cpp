#include "core/recording.h"

namespace {

// backward() writes the operands' gradients, so the stored handles are non-const.
std::shared_ptr<Tensor> owning_handle(const Tensor& operand) {
    return std::const_pointer_cast<Tensor>(operand.shared_from_this());
}

}  // namespace

bool& grad_enabled_flag() {
    static bool enabled = true;
    return enabled;
}

bool record_operation(Tensor& result, OpTag tag, const Tensor& operand) {
    if (!grad_enabled_flag()) {
        return false;
    }
    result.parents = ParentList(owning_handle(operand));
    result.op = tag;
    return true;
}

bool record_operation(Tensor& result, OpTag tag, const Tensor& left, const Tensor& right) {
    if (!grad_enabled_flag()) {
        return false;
    }
    // Both handles first: the second may throw, and nothing is recorded then.
    std::shared_ptr<Tensor> first = owning_handle(left);
    result.parents = ParentList(std::move(first), owning_handle(right));
    result.op = tag;
    return true;
}
