#pragma once

#include <cstdint>
#include <string>

// Error texts of the bindings, named once; those of the tensor core are in
// core/messages.h, those of the evaluator in eval/messages.h.
namespace message {
inline constexpr const char* array_not_2d = "NumPy array must be 2-dimensional to create a Tensor.";
inline constexpr const char* too_many_subscripts = "Tensor slicing supports at most 2 dimensions.";
inline constexpr const char* numpy_at_shutdown =
    "NumPy cannot be loaded while the interpreter shuts down; this call needs it.";

inline std::string not_a_python_number(std::int64_t rows, std::int64_t cols) {
    return "Only a 1 x 1 Tensor converts to a Python number; this one is " + std::to_string(rows) + " x " +
           std::to_string(cols) + ".";
}

inline std::string not_initialised(const std::string& type) {
    return type + " object is not initialised: its __init__ was never called.";
}
}  // namespace message
