#pragma once

#include "core/tensor.h"

// The step every forward operation ends with: while recording is on
// (grad_enabled_flag), store owning handles to the operands (in operand order)
// and then the tag. Throws std::bad_weak_ptr for an operand that no shared_ptr
// owns. Returns whether anything was recorded.
bool record_operation(Tensor& result, OpTag tag, const Tensor& operand);
bool record_operation(Tensor& result, OpTag tag, const Tensor& left, const Tensor& right);
