#pragma once

#include <array>
#include <cstddef>

#include "core/tensor.h"

// The four binary operators, as the evaluator (eval/evaluate.cpp) and the
// Tensor class's fast operator methods (python/fast_paths/operator_methods.cpp)
// both name them: the evaluator's symbol, Python's method and its reflected
// form, and the tensor operation.
enum class BinaryOperator { add, sub, mul, div, count };

struct BinaryOperatorRow {
    BinaryOperator op;
    char symbol;
    const char* method;
    const char* reflected_method;
    Tensor (Tensor::*on_tensors)(const Tensor&) const;
};

inline constexpr std::array<BinaryOperatorRow, static_cast<std::size_t>(BinaryOperator::count)> binary_operators = {{
    {BinaryOperator::add, '+', "__add__", "__radd__", &Tensor::operator+},
    {BinaryOperator::sub, '-', "__sub__", "__rsub__", &Tensor::operator-},
    {BinaryOperator::mul, '*', "__mul__", "__rmul__", &Tensor::operator*},
    {BinaryOperator::div, '/', "__truediv__", "__rtruediv__", &Tensor::operator/},
}};

constexpr bool rows_follow_operators() {
    for (std::size_t i = 0; i < binary_operators.size(); ++i) {
        if (static_cast<std::size_t>(binary_operators[i].op) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_follow_operators(), "one row per operator, in the order of the enum");

constexpr const BinaryOperatorRow& operator_row(BinaryOperator op) { return binary_operators[static_cast<std::size_t>(op)]; }
