#pragma once

// Operation tags written by the forward operations and read by backward().
namespace op_tag {
inline constexpr const char* add = "+";
inline constexpr const char* sub = "-";
inline constexpr const char* mul = "*";
inline constexpr const char* div = "/";
inline constexpr const char* mul_scalar = "*_scalar";
inline constexpr const char* matmul = "matmul";
inline constexpr const char* sum = "sum";
inline constexpr const char* get_row = "get_row";
inline constexpr const char* slice = "slice";
}  // namespace op_tag
