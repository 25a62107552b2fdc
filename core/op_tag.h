#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The operation a tensor was computed by, as recorded; `none` for a leaf or
// for a result computed while recording was off. Held as one byte inside a
// tensor. `count` only sizes the tables indexed by tag.
enum class OpTag : std::uint8_t { none, add, sub, mul, div, mul_scalar, matmul, sum, get_row, slice, count };

inline constexpr std::size_t op_tag_count = static_cast<std::size_t>(OpTag::count);

// A table indexed by tag: row i must be the row of tag i, for every tag, so
// that a tag added without its row fails the build where the table is checked.
template <typename Row>
constexpr bool rows_follow_tags(const std::array<Row, op_tag_count>& rows) {
    for (std::size_t i = 0; i < op_tag_count; ++i) {
        if (static_cast<std::size_t>(rows[i].tag) != i) {
            return false;
        }
    }
    return true;
}

struct OpNameRow {
    OpTag tag;
    const char* name;
};

inline constexpr std::array<OpNameRow, op_tag_count> op_names = {{
    {OpTag::none, ""},
    {OpTag::add, "+"},
    {OpTag::sub, "-"},
    {OpTag::mul, "*"},
    {OpTag::div, "/"},
    {OpTag::mul_scalar, "*_scalar"},
    {OpTag::matmul, "matmul"},
    {OpTag::sum, "sum"},
    {OpTag::get_row, "get_row"},
    {OpTag::slice, "slice"},
}};
static_assert(rows_follow_tags(op_names), "every tag needs its name, in the order of the tags");

// The tag's text ("+", "matmul", ...), "" for none.
inline const char* op_name(OpTag tag) { return op_names[static_cast<std::size_t>(tag)].name; }
