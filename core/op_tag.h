#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Tensor;

// The operation a tensor was computed by, as recorded; `none` for a leaf or
// for a result computed while recording was off. Held as one byte inside a
// tensor. `count` only sizes the table of tags below.
enum class OpTag : std::uint8_t { none, add, sub, mul, div, mul_scalar, matmul, sum, get_row, slice, count };

inline constexpr std::size_t op_tag_count = static_cast<std::size_t>(OpTag::count);

// The gradient rule that backward() applies to a result of each recorded
// operation, defined beside its forward operation (core/elementwise_ops.cpp,
// core/matrix_ops.cpp); core/gradient_rules.h says what a rule may rely on.
void add_rule(const Tensor& t);
void sub_rule(const Tensor& t);
void mul_rule(const Tensor& t);
void div_rule(const Tensor& t);
void mul_scalar_rule(const Tensor& t);
void matmul_rule(const Tensor& t);
void sum_rule(const Tensor& t);
// Shared by "get_row" and "slice": adds the result's grad into the recorded selection of the parent.
void scatter_add_selection(const Tensor& t);

// A row's gradient rule. It has no default, so that a row written without
// its rule fails to compile; the leaf's row says nullptr.
struct TagRule {
    constexpr TagRule(void (*function)(const Tensor&)) : apply(function) {}
    void (*apply)(const Tensor&);
};

struct OpTagRow {
    OpTag tag;
    const char* name;
    TagRule rule;
};

// One row per tag, in the order of the tags. A tag added without its row
// fails the build at the check below, a row without its rule fails to
// compile, and a rule declared but never defined fails to link.
inline constexpr std::array<OpTagRow, op_tag_count> op_tag_rows = {{
    {OpTag::none, "", nullptr},
    {OpTag::add, "+", add_rule},
    {OpTag::sub, "-", sub_rule},
    {OpTag::mul, "*", mul_rule},
    {OpTag::div, "/", div_rule},
    {OpTag::mul_scalar, "*_scalar", mul_scalar_rule},
    {OpTag::matmul, "matmul", matmul_rule},
    {OpTag::sum, "sum", sum_rule},
    {OpTag::get_row, "get_row", scatter_add_selection},
    {OpTag::slice, "slice", scatter_add_selection},
}};

constexpr bool rows_follow_tags() {
    for (std::size_t i = 0; i < op_tag_count; ++i) {
        if (static_cast<std::size_t>(op_tag_rows[i].tag) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_follow_tags(), "every tag needs its row, in the order of the tags");

inline const OpTagRow& op_tag_row(OpTag tag) { return op_tag_rows[static_cast<std::size_t>(tag)]; }

// The tag's text ("+", "matmul", ...), "" for none.
inline const char* op_name(OpTag tag) { return op_tag_row(tag).name; }
