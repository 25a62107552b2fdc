#include "python/text_form.h"

#include <sstream>

namespace {

// Gradients whose absolute sum is at most this are treated as untouched.
constexpr double shown_grad_threshold = 1e-9;

}  // namespace

std::string tensor_repr(const Tensor& tensor) {
    std::ostringstream text;
    text << "Tensor(\n" << tensor.data;
    const Tensor::Matrix* grad = tensor.grad_if_made();
    if (grad != nullptr && grad->size() > 0 && grad->cwiseAbs().sum() > shown_grad_threshold) {
        text << ",\ngrad=\n" << *grad;
    }
    text << "\n)";
    return text.str();
}
