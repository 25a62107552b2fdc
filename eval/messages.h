#pragma once

#include <string>

// Error texts of the evaluator, named once; those of the tensor core are in
// core/messages.h, those of the bindings in python_boundary/messages.h.
namespace message {
inline constexpr const char* matmul_needs_tensors = "matmul is only defined for Tensors.";
inline constexpr const char* exit_global_scope = "Internal error: Cannot exit the global scope.";

inline std::string unsupported_operands(const std::string& symbol, const std::string& left, const std::string& right) {
    return "Unsupported types for operator " + symbol + ": '" + left + "' and '" + right + "'";
}

inline std::string undefined_variable(const std::string& name) { return "Undefined variable: " + name; }
}  // namespace message
