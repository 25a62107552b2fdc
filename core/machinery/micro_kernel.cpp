/*
 * Multiplies one 6 x 8 tile, or its left 6 x 4 half, of a matrix product and writes it to the
 * result. Each kernel sums all depth steps in local accumulators and touches the result's values
 * after the loop, so a row is loaded and stored once per call however deep the product is. The
 * AVX2 and the plain versions share one signature and come as tables of four function pointers,
 * one of which is picked on first use and then kept for the whole process. The kernels hold no
 * state, so threads may run them at once on tiles that do not overlap.
 */
#include "core/machinery/micro_kernel.h"

#include <immintrin.h>

#include "core/machinery/cpu_features.h"

namespace {

// Adds row r's partial sums to, or stores them into, the tile's row r.
__attribute__((target("avx2,fma"))) inline void store_row(double* row, __m256d low, __m256d high, bool add) {
    // With add false the old row is never read, so the result may be unwritten memory and a stale
    // NaN in it cannot reach the sums.
    if (add) {
        low = _mm256_add_pd(_mm256_loadu_pd(row), low);
        high = _mm256_add_pd(_mm256_loadu_pd(row + 4), high);
    }
    _mm256_storeu_pd(row, low);
    _mm256_storeu_pd(row + 4, high);
}

// Twelve accumulators of four doubles, two vectors of the column panel and
// one broadcast value of the row panel: fifteen of the sixteen AVX registers,
// so the loop runs from registers alone, two multiply-adds a cycle. Each
// accumulator is named: held in an array, they were kept in memory. The left
// values come from a packed row panel, or in place from rows a_row_step apart
// (LeftRows); either way the same arithmetic.
template <LeftRows rows>
__attribute__((target("avx2,fma"))) void tile_avx2(std::int64_t depth, const double* a, std::int64_t a_row_step,
                                                   const double* b, double* c, std::int64_t c_row_step, bool add) {
    static_assert(tile_rows == 6 && tile_cols == 8, "the kernel is written for 6 x 8 tiles");
    // `row` leads from one left row to the next within a depth step, `step` from one depth step to
    // the next. Packed, row 2 at depth 3 is a[3 * 6 + 2] = a[20]; in place it is a[2 * a_row_step
    // + 3].
    const std::int64_t row = rows == LeftRows::in_place ? a_row_step : 1;
    constexpr std::int64_t step = rows == LeftRows::in_place ? 1 : tile_rows;
    __m256d c0l = _mm256_setzero_pd(), c0h = c0l, c1l = c0l, c1h = c0l, c2l = c0l, c2h = c0l;
    __m256d c3l = c0l, c3h = c0l, c4l = c0l, c4h = c0l, c5l = c0l, c5h = c0l;
    // The result rows are not needed until the loop ends, so they are fetched while the sums run.
    // A prefetch changes no values.
    for (std::int64_t r = 0; r < tile_rows; ++r) {
        _mm_prefetch(reinterpret_cast<const char*>(c + r * c_row_step), _MM_HINT_T0);
    }
#pragma GCC unroll 4
    for (std::int64_t k = 0; k < depth; ++k) {
        // These are aligned loads: b must lie on a 32-byte boundary or they fault. Advancing by
        // eight doubles (64 bytes) keeps it there. The left values and the result may have any
        // alignment.
        const __m256d low = _mm256_load_pd(b);
        const __m256d high = _mm256_load_pd(b + 4);
        __m256d value = _mm256_broadcast_sd(a);
        c0l = _mm256_fmadd_pd(value, low, c0l);
        c0h = _mm256_fmadd_pd(value, high, c0h);
        value = _mm256_broadcast_sd(a + row);
        c1l = _mm256_fmadd_pd(value, low, c1l);
        c1h = _mm256_fmadd_pd(value, high, c1h);
        value = _mm256_broadcast_sd(a + 2 * row);
        c2l = _mm256_fmadd_pd(value, low, c2l);
        c2h = _mm256_fmadd_pd(value, high, c2h);
        value = _mm256_broadcast_sd(a + 3 * row);
        c3l = _mm256_fmadd_pd(value, low, c3l);
        c3h = _mm256_fmadd_pd(value, high, c3h);
        value = _mm256_broadcast_sd(a + 4 * row);
        c4l = _mm256_fmadd_pd(value, low, c4l);
        c4h = _mm256_fmadd_pd(value, high, c4h);
        value = _mm256_broadcast_sd(a + 5 * row);
        c5l = _mm256_fmadd_pd(value, low, c5l);
        c5h = _mm256_fmadd_pd(value, high, c5h);
        a += step;
        b += tile_cols;
    }
    // All six rows of eight are written, whatever part of them the operands really cover, so c
    // needs room for a whole tile.
    store_row(c, c0l, c0h, add);
    store_row(c + c_row_step, c1l, c1h, add);
    store_row(c + 2 * c_row_step, c2l, c2h, add);
    store_row(c + 3 * c_row_step, c3l, c3h, add);
    store_row(c + 4 * c_row_step, c4l, c4h, add);
    store_row(c + 5 * c_row_step, c5l, c5h, add);
}

// The left half of a tile (its first four columns), for a result whose last
// column panel is no wider: the same sums, half the work.
template <LeftRows rows>
__attribute__((target("avx2,fma"))) void half_tile_avx2(std::int64_t depth, const double* a,
                                                        std::int64_t a_row_step, const double* b, double* c,
                                                        std::int64_t c_row_step, bool add) {
    const std::int64_t row = rows == LeftRows::in_place ? a_row_step : 1;
    constexpr std::int64_t step = rows == LeftRows::in_place ? 1 : tile_rows;
    __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0;
#pragma GCC unroll 4
    for (std::int64_t k = 0; k < depth; ++k) {
        // The column panel keeps its full width of eight; only the first four values of each step
        // are loaded, and b still advances by tile_cols to skip the rest.
        const __m256d low = _mm256_load_pd(b);
        c0 = _mm256_fmadd_pd(_mm256_broadcast_sd(a), low, c0);
        c1 = _mm256_fmadd_pd(_mm256_broadcast_sd(a + row), low, c1);
        c2 = _mm256_fmadd_pd(_mm256_broadcast_sd(a + 2 * row), low, c2);
        c3 = _mm256_fmadd_pd(_mm256_broadcast_sd(a + 3 * row), low, c3);
        c4 = _mm256_fmadd_pd(_mm256_broadcast_sd(a + 4 * row), low, c4);
        c5 = _mm256_fmadd_pd(_mm256_broadcast_sd(a + 5 * row), low, c5);
        a += step;
        b += tile_cols;
    }
    // The sums go into an array only now that the loop is over, where a trip through memory costs
    // little.
    const __m256d sums[tile_rows] = {c0, c1, c2, c3, c4, c5};
    for (std::int64_t r = 0; r < tile_rows; ++r) {
        double* row_out = c + r * c_row_step;
        _mm256_storeu_pd(row_out, add ? _mm256_add_pd(_mm256_loadu_pd(row_out), sums[r]) : sums[r]);
    }
}

// The same sums in plain C++, for a CPU without the wide kernels. `width` is 8 or 4 and limits
// only the columns computed and written; the column panel is still read with a stride of
// tile_cols.
template <std::int64_t width, LeftRows rows>
void tile_baseline_of_width(std::int64_t depth, const double* a, std::int64_t a_row_step, const double* b, double* c,
                            std::int64_t c_row_step, bool add) {
    const std::int64_t row = rows == LeftRows::in_place ? a_row_step : 1;
    constexpr std::int64_t step = rows == LeftRows::in_place ? 1 : tile_rows;
    // Starting from zero means that a depth of 0 with add false fills the tile with zeros.
    double sums[tile_rows][width] = {};
    for (std::int64_t k = 0; k < depth; ++k) {
        for (std::int64_t r = 0; r < tile_rows; ++r) {
            for (std::int64_t col = 0; col < width; ++col) {
                sums[r][col] += a[r * row] * b[col];
            }
        }
        a += step;
        b += tile_cols;
    }
    for (std::int64_t r = 0; r < tile_rows; ++r) {
        for (std::int64_t col = 0; col < width; ++col) {
            double& element = c[r * c_row_step + col];
            element = add ? element + sums[r][col] : sums[r][col];
        }
    }
}

}  // namespace

const TileKernels& baseline_tile_kernels() {
    // The order must follow the fields of TileKernels: packed whole, packed half, in place whole,
    // in place half. All four have the same type, so a swapped pair would still compile.
    static const TileKernels baseline{
        tile_baseline_of_width<tile_cols, LeftRows::packed>, tile_baseline_of_width<tile_cols / 2, LeftRows::packed>,
        tile_baseline_of_width<tile_cols, LeftRows::in_place>,
        tile_baseline_of_width<tile_cols / 2, LeftRows::in_place>};
    return baseline;
}

const TileKernels* wide_tile_kernels() {
    // Filling the table only takes addresses and runs no AVX2 instruction, so it can be built on
    // any CPU; the check below decides whether callers get to see it.
    static const TileKernels wide{tile_avx2<LeftRows::packed>, half_tile_avx2<LeftRows::packed>,
                                  tile_avx2<LeftRows::in_place>, half_tile_avx2<LeftRows::in_place>};
    return avx2_fma_usable() ? &wide : nullptr;
}

const TileKernels& tile_kernels() {
    // Chosen once, at the first call, so that later products cannot switch between kernels that
    // round differently. The reference stays valid because both tables are static.
    static const TileKernels& chosen = wide_tile_kernels() != nullptr ? *wide_tile_kernels() : baseline_tile_kernels();
    return chosen;
}
