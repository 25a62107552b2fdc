#pragma once

#include <cstdint>

// How a row-major operand enters a product: as stored, or transposed (the
// backward pass multiplies by the transposes of the forward operands).
enum class Orientation : bool { as_stored, transposed };

// Whether the product replaces out's values (which may be unwritten) or is
// added to them (the backward pass adds into gradients without a temporary).
enum class Destination : bool { overwrite, accumulate };

// out (rows x cols) = or += lhs (rows x depth) * rhs (depth x cols), each
// operand taken from its row-major storage in the given orientation; out is
// row-major and shares no storage with either operand.
struct ProductOperands {
    const double* lhs;
    Orientation lhs_orientation;
    const double* rhs;
    Orientation rhs_orientation;
    double* out;
    Destination destination;
    std::int64_t rows;
    std::int64_t depth;
    std::int64_t cols;
};

// Small products run inline through Eigen, larger ones through the BLAS, in
// parts shared over tarnex's helper threads (core/machinery/parallel_ranges.h).
void multiply_into(const ProductOperands& product);
