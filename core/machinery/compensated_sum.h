#pragma once

#include <cstdint>

// A sum carried with the rounding error its additions dropped, which is added
// back once at the end: far closer to the exact sum than any order of plain
// additions. The sum starts at -0.0, the identity of addition, so that a sum
// of negative zeros stays negative.
struct CompensatedSum {
    double sum = -0.0;
    double error = 0.0;
};

// The compensated sum of values[0, count): eight interleaved lanes, each
// adding every eighth value with TwoSum, then the lanes and the tail added in
// order. Its bits depend on the values alone, never on the instruction set
// chosen at run time.
CompensatedSum compensated_sum(const double* values, std::int64_t count);

// Adds part to into: TwoSum on the sums, the errors added.
void add_compensated(CompensatedSum& into, const CompensatedSum& part);

// The sum with its error added back. An infinity or NaN in the data makes the
// error NaN (inf - inf), and the plain sum is then the answer; a zero error
// leaves a sum of zeros its sign.
double rounded(const CompensatedSum& s);

// rounded(s), where s is the compensated sum of values[0, count), unless
// that overflowed while every value is finite: partial sums can pass the
// largest double where the exact sum does not. The values are then summed
// again so that the sum overflows only if the exact one does. An infinity or
// NaN among the values leaves rounded(s) the answer.
double rounded_or_resummed(const CompensatedSum& s, const double* values, std::int64_t count);

// The two instruction sets compensated_sum chooses between, once, by the CPU:
// the x86-64 baseline (SSE2) and AVX2, the latter only where avx2_usable().
CompensatedSum compensated_sum_sse2(const double* values, std::int64_t count);
CompensatedSum compensated_sum_avx2(const double* values, std::int64_t count);
