/*
 * Copies strips of an operand into the layout the micro-kernels read: the 6 or 8 values of one
 * depth step side by side, one step after another. A single panel takes one of three routes,
 * depending on whether it is whole, how its lines lie in memory and whether AVX2 is usable.
 * Packing several panels at once instead goes through the depth in the outer loop and the panels
 * in the inner one. The caller provides the output, width * steps doubles for each panel, zero
 * padding included.
 */
#include "core/machinery/panel_packing.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/machinery/cpu_features.h"
#include "core/machinery/micro_kernel.h"

namespace {

// Any panel, one value at a time: partial panels at an operand's edge, and
// on a CPU without AVX2 whole panels whose lines run along the depth.
template <std::int64_t width>
void pack_any(const OperandView& from, const double* start, std::int64_t lines, std::int64_t steps, double* into) {
    // Lines past the edge are not read, only filled in. With width 6 and 4 lines, step 2 puts
    // values in into[12] to into[15] and zeros in into[16] and into[17].
    for (std::int64_t k = 0; k < steps; ++k) {
        for (std::int64_t i = 0; i < width; ++i) {
            into[k * width + i] = i < lines ? start[k * from.depth_step + i * from.outer_step] : 0.0;
        }
    }
}

// A whole panel whose lines lie side by side: each step's values are one
// contiguous run, copied whole.
template <std::int64_t width>
[[gnu::always_inline]] inline void pack_runs(const double* start, std::int64_t depth_step, std::int64_t steps,
                                             double* into) {
    // With width 8 and a depth_step of 100, step 3 copies start[300] to start[307] into into[24]
    // to into[31].
    for (std::int64_t k = 0; k < steps; ++k) {
        std::memcpy(into + k * width, start + k * depth_step, width * sizeof(double));
    }
}

// Four consecutive values of four lines, written as four steps of them.
__attribute__((target("avx2"))) inline void store_transposed(__m256d r0, __m256d r1, __m256d r2, __m256d r3,
                                                             double* into, std::int64_t width) {
    // Unpacking pairs values within each 128-bit half: from lines a and b, low01 is a0 b0 a2 b2
    // and high01 is a1 b1 a3 b3.
    const __m256d low01 = _mm256_unpacklo_pd(r0, r1);
    const __m256d high01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d low23 = _mm256_unpacklo_pd(r2, r3);
    const __m256d high23 = _mm256_unpackhi_pd(r2, r3);
    // 0x20 joins the lower halves (a0 b0 c0 d0, step 0) and 0x31 the upper ones (a2 b2 c2 d2, step
    // 2), which is why low and high alternate to give steps 0 to 3 in order.
    _mm256_storeu_pd(into, _mm256_permute2f128_pd(low01, low23, 0x20));
    _mm256_storeu_pd(into + width, _mm256_permute2f128_pd(high01, high23, 0x20));
    _mm256_storeu_pd(into + 2 * width, _mm256_permute2f128_pd(low01, low23, 0x31));
    _mm256_storeu_pd(into + 3 * width, _mm256_permute2f128_pd(high01, high23, 0x31));
}

// Four consecutive values of two lines, written as four steps of them.
__attribute__((target("avx2"))) inline void store_transposed_pair(__m256d r0, __m256d r1, double* into,
                                                                  std::int64_t width) {
    const __m256d low = _mm256_unpacklo_pd(r0, r1);
    const __m256d high = _mm256_unpackhi_pd(r0, r1);
    // Two doubles are stored at a time: in a panel six wide, a store of four would run over the
    // first two values of the next step, which store_transposed has already written.
    _mm_storeu_pd(into, _mm256_castpd256_pd128(low));
    _mm_storeu_pd(into + width, _mm256_castpd256_pd128(high));
    _mm_storeu_pd(into + 2 * width, _mm256_extractf128_pd(low, 1));
    _mm_storeu_pd(into + 3 * width, _mm256_extractf128_pd(high, 1));
}

// A whole panel whose lines each run along the depth: four steps of every
// line are read at once and written transposed, the rest one by one.
template <std::int64_t width>
__attribute__((target("avx2"))) void pack_lines_avx2(const double* start, std::int64_t outer_step,
                                                     std::int64_t steps, double* into) {
    static_assert(width == 6 || width == 8, "panels are 6 or 8 lines wide");
    const double* line[width];
    for (std::int64_t i = 0; i < width; ++i) {
        line[i] = start + i * outer_step;
    }
    std::int64_t k = 0;
    // Stopping at the last full group of four keeps the loads within the requested steps. With 10
    // steps, the vectors handle 0 to 7 and the loop below 8 and 9.
    for (; k + 4 <= steps; k += 4) {
        double* out = into + k * width;
        store_transposed(_mm256_loadu_pd(line[0] + k), _mm256_loadu_pd(line[1] + k), _mm256_loadu_pd(line[2] + k),
                         _mm256_loadu_pd(line[3] + k), out, width);
        if constexpr (width == 8) {
            store_transposed(_mm256_loadu_pd(line[4] + k), _mm256_loadu_pd(line[5] + k),
                             _mm256_loadu_pd(line[6] + k), _mm256_loadu_pd(line[7] + k), out + 4, width);
        } else {
            store_transposed_pair(_mm256_loadu_pd(line[4] + k), _mm256_loadu_pd(line[5] + k), out + 4, width);
        }
    }
    for (; k < steps; ++k) {
        for (std::int64_t i = 0; i < width; ++i) {
            into[k * width + i] = line[i][k];
        }
    }
}

// Packs one panel by the fastest route that fits it. Both whole-panel routes read `width` lines
// unconditionally, so a partial panel must go to pack_any, the one route that pads.
template <std::int64_t width>
void pack(const OperandView& from, std::int64_t line, std::int64_t first_step, std::int64_t steps, double* into) {
    static const bool wide = avx2_usable();
    const std::int64_t lines = std::min(width, from.extent - line);
    const double* start = from.first + line * from.outer_step + first_step * from.depth_step;
    if (lines == width && from.outer_step == 1) {
        pack_runs<width>(start, from.depth_step, steps, into);
    } else if (lines == width && wide) {
        pack_lines_avx2<width>(start, from.outer_step, steps, into);
    } else {
        pack_any<width>(from, start, lines, steps, into);
    }
}

// Never reads outer_step but takes it to be 1. At most the last panel may be partial: panels lying
// wholly past the operand's edge would be left unwritten, not zeroed.
template <std::int64_t width>
void pack_across(const OperandView& from, std::int64_t line, std::int64_t panels, std::int64_t first_step,
                 std::int64_t steps, double* into) {
    const std::int64_t lines = std::min(panels * width, from.extent - line);
    const std::int64_t whole_panels = lines / width;
    const std::int64_t edge_lines = lines - whole_panels * width;
    // Each step writes to every panel, so neighbouring writes lie a whole panel apart: with width
    // 6 and 100 steps, panel 2 starts at into + 1200.
    const std::int64_t panel_stride = width * steps;
    for (std::int64_t k = 0; k < steps; ++k) {
        const double* values = from.first + line + (first_step + k) * from.depth_step;
        double* step = into + k * width;
        for (std::int64_t i = 0; i < whole_panels; ++i) {
            std::memcpy(step + i * panel_stride, values + i * width, width * sizeof(double));
        }
        // Without this test, an operand that ends on a panel boundary would have zeros written
        // past its last panel.
        if (edge_lines > 0) {
            double* edge = step + whole_panels * panel_stride;
            std::copy(values + whole_panels * width, values + lines, edge);
            std::fill(edge + edge_lines, edge + width, 0.0);
        }
    }
}

}  // namespace

// The panel widths come from the micro-kernel's tile, so changing tile_rows or tile_cols changes
// the packed layout along with it.
void pack_row_panel(const OperandView& from, std::int64_t line, std::int64_t first_step, std::int64_t steps,
                    double* into) {
    pack<tile_rows>(from, line, first_step, steps, into);
}

void pack_col_panel(const OperandView& from, std::int64_t line, std::int64_t first_step, std::int64_t steps,
                    double* into) {
    pack<tile_cols>(from, line, first_step, steps, into);
}

void pack_row_panels_across(const OperandView& from, std::int64_t line, std::int64_t panels,
                            std::int64_t first_step, std::int64_t steps, double* into) {
    pack_across<tile_rows>(from, line, panels, first_step, steps, into);
}

void pack_col_panels_across(const OperandView& from, std::int64_t line, std::int64_t panels,
                            std::int64_t first_step, std::int64_t steps, double* into) {
    pack_across<tile_cols>(from, line, panels, first_step, steps, into);
}
