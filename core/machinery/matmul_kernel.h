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

// Small products run inline through Eigen, larger ones on tarnex's own
// packed kernel (core/machinery/micro_kernel.h), in parts shared over its
// helper threads (core/machinery/parallel_ranges.h). Every element has the
// same bits however the product is cut, and so on any number of threads. The
// product allocates only its workspace, and does without it when memory is
// short; it never fails.
void multiply_into(const ProductOperands& product);
