#pragma once

#include <cstdint>

// Loops over flat arrays of doubles, on the widest vectors the CPU offers:
// four doubles (AVX2) where avx2_usable(), else two (SSE2, the x86-64
// baseline the module is built for), chosen once at run time. Every element
// is computed by the same operations in the same order on either, none fused
// into a multiply-add, so both give the same bits.

// out[i] = a[i] op b[i].
enum class Combine : std::uint8_t { add, subtract, multiply, divide };
void combine(Combine op, const double* a, const double* b, double* out, std::int64_t count);

// out[i] = factor * a[i].
void scale(double factor, const double* a, double* out, std::int64_t count);

// out[i] = value.
void fill(double value, double* out, std::int64_t count);

// values[i], or `value` at every i when values is nullptr.
struct Values {
    const double* values;
    double value;
};

// What a contribution adds at element i, from g (a gradient, perhaps one value
// everywhere) and the blocks x and y, grouped as written here.
enum class Term : std::uint8_t {
    g,                          // g
    scaled_g,                   // factor * g
    g_times_x,                  // g * x
    scaled_g_times_x,           // factor * (g * x)
    g_over_x,                   // g / x
    g_times_x_over_y_squared,   // (g * x) / (y * y)
};

struct Contribution {
    Term term;
    double factor;
    Values g;
    const double* x;
    const double* y;
    bool subtract;
};

// Where a contribution goes: into[i] = into[i] + term(i) (or - term(i) when
// c.subtract), or, while into is unwritten and reads as `value` everywhere,
// into[i] = value + term(i) without reading into.
struct Accumulator {
    double* into;
    bool unwritten;
    double value;
};

void contribute(const Contribution& c, const Accumulator& to, std::int64_t count);

// Both advanced by `begin` elements, for a range of a longer loop (one value
// everywhere stays as it is).
Contribution offset(const Contribution& c, std::int64_t begin);
Accumulator offset(const Accumulator& to, std::int64_t begin);

// For tests only, which compare the two instruction sets: makes every later
// loop run on the baseline (true), or on the widest the CPU offers (false).
void use_baseline_vector_loops(bool baseline);
