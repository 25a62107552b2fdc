#include "core/recording.h"

bool& grad_enabled_flag() {
    static bool enabled = true;
    return enabled;
}

bool record_operation(Tensor& result, const char* tag, std::initializer_list<const Tensor*> operands) {
    if (!grad_enabled_flag()) {
        return false;
    }
    std::vector<std::shared_ptr<Tensor>> handles;
    handles.reserve(operands.size());
    for (const Tensor* operand : operands) {
        // backward() writes the operands' gradients, so the stored handles are non-const.
        handles.push_back(std::const_pointer_cast<Tensor>(operand->shared_from_this()));
    }
    result.parents = std::move(handles);
    result.op = tag;
    return true;
}
