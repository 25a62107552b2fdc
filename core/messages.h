#pragma once

// Error texts of the tensor core, named once; those of the evaluator are in
// eval/messages.h, those of the bindings in python_boundary/messages.h.
namespace message {
inline constexpr const char* ragged_rows = "All rows in tensor data must have the same number of columns.";
inline constexpr const char* index_out_of_range = "Tensor index out of range.";
inline constexpr const char* row_out_of_range = "Tensor row index out of range.";
inline constexpr const char* elementwise_shapes = "Tensor shapes are incompatible for elementwise operation.";
inline constexpr const char* matmul_shapes = "Tensor shapes are incompatible for matrix multiplication.";
}  // namespace message
