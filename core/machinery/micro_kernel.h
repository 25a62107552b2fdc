#pragma once

#include <cstdint>

// The product's innermost step: one tile of the result, tile_rows x
// tile_cols, from packed panels of its operands (or the left operand's own
// rows, read in place). A row panel holds, for each
// step of the depth, the tile's tile_rows values of the left operand; a
// column panel holds the tile_cols values of the right one. Panels past the
// edge of an operand are padded with zeros.
constexpr std::int64_t tile_rows = 6;
constexpr std::int64_t tile_cols = 8;

// Where a tile's left values are read from: a packed row panel, or the rows
// of a left operand stored row by row, in place, where every value of a thin
// result's operand would serve too few tiles to repay packing it.
enum class LeftRows : bool { packed, in_place };

// How a product adds up: every element of a tile is the sum of its `depth`
// products, added in depth order into a sum that starts from +0; the sum then
// replaces the element (add false) or is added to it (add true). Which tile
// an element is in, what else the tile holds, and where its values were read
// from change nothing of its arithmetic, so a product has the same bits
// however it is cut into tiles. a: the row panel, or (in place) the tile's
// first left value, its rows a_row_step apart and each row's depth steps
// side by side (the packed kernels take a_row_step as 1); c: the tile's first
// element; c_row_step: the distance between its rows.
using TileKernel = void (*)(std::int64_t depth, const double* a, std::int64_t a_row_step, const double* col_panel,
                            double* c, std::int64_t c_row_step, bool add);

struct TileKernels {
    TileKernel tile;
    // Writes only the tile's first tile_cols / 2 columns, the same sums.
    TileKernel half_tile;
    // The same two, reading the left values in place.
    TileKernel tile_in_place;
    TileKernel half_tile_in_place;

    TileKernel of(LeftRows rows, bool half) const {
        if (rows == LeftRows::in_place) {
            return half ? half_tile_in_place : tile_in_place;
        }
        return half ? half_tile : tile;
    }
};

// The wide kernels (AVX2 and fused multiply-adds) where the CPU has them,
// else the baseline ones (separate multiplications and additions). Each gives
// the same bits on every thread; the two differ from each other in rounding.
const TileKernels& tile_kernels();
// Each set by itself: the wide one only where the CPU has it (else null).
const TileKernels& baseline_tile_kernels();
const TileKernels* wide_tile_kernels();
