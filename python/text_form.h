#pragma once

#include <string>

#include "core/tensor.h"

// "Tensor(\n<data>\n)", with ",\ngrad=\n<grad>" before the closing line when
// the gradient is noticeably non-zero.
std::string tensor_repr(const Tensor& tensor);
