#pragma once

#include <cstdint>

// How a row-major operand enters a product: as stored, or transposed (the
// backward pass multiplies by the transposes of the forward operands).
enum class Orientation : bool { as_stored, transposed };

// out (rows x cols) = lhs (rows x depth) * rhs (depth x cols), each operand
// taken from its row-major storage in the given orientation; out is row-major.
struct ProductOperands {
    const double* lhs;
    Orientation lhs_orientation;
    const double* rhs;
    Orientation rhs_orientation;
    double* out;
    std::int64_t rows;
    std::int64_t depth;
    std::int64_t cols;
};

// Chooses, once per process, the widest build the CPU can run: AVX-512, AVX2
// with FMA, or the portable x86-64 baseline.
void multiply_into(const ProductOperands& product);
