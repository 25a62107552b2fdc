#include "core/machinery/matmul_kernel.h"

#include <Eigen/Dense>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "core/machinery/huge_pages.h"
#include "core/machinery/matrix_cache.h"
#include "core/machinery/micro_kernel.h"
#include "core/machinery/panel_packing.h"
#include "core/machinery/parallel_ranges.h"
#include "core/machinery/row_major_matrix.h"

namespace {

// Below this many multiply-adds (6 x 6 x 6) Eigen's inlined product is
// faster than packing the operands into panels.
constexpr double packing_threshold = 6 * 6 * 6;

// The depth is taken in blocks of this many steps: a row panel and a column
// panel of one block (12 and 16 KiB) stay in the first-level cache while the
// tile kernel runs over them. The blocks follow from the depth alone.
constexpr std::int64_t depth_block = 256;

// A part of the work, one thread's at a time, is a block of row panels times
// a block of column panels. At most this many row panels (72 rows, 144 KiB of
// packed left operand) stay in the second-level cache while the kernel runs
// over every column panel of the part.
constexpr std::int64_t most_row_panels_per_part = 12;
// Parts are halved until there are this many, enough to keep every core of a
// large machine busy to the end, or until they are this small (tens of
// microseconds), below which handing them out costs more than it saves.
constexpr std::int64_t wanted_parts = 96;
constexpr double smallest_part_multiply_adds = double{1 << 16};
// A product shares its work with one more thread for every this many
// multiply-adds (as the BLAS does): below it, it runs on the calling thread
// alone.
constexpr double multiply_adds_per_thread = double{1 << 18};

// A product whose depth dwarfs its result (the weight gradient of a tall
// batch) is split along the depth instead: each slice of the depth goes into
// a partial result of its own, and the partial results are then added in a
// fixed order. Only for results small enough to copy a few times.
constexpr std::int64_t shortest_depth_slice = 4 * depth_block;
constexpr std::int64_t largest_depth_split_result = std::int64_t{1} << 16;
constexpr std::int64_t most_depth_slices = 16;

// A product packs both operands whole (one job shared over the threads, then
// one per depth block computing) unless that takes more than this (16 MiB, a
// share of the last-level cache); larger products pack a stretch of the depth
// at a time.
constexpr std::int64_t packed_stretch_doubles = std::int64_t{1} << 21;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

double multiply_adds(const ProductOperands& p) {
    return static_cast<double>(p.rows) * static_cast<double>(p.depth) * static_cast<double>(p.cols);
}

int threads_for(const ProductOperands& p) {
    return static_cast<int>(std::min(double{any_number_of_threads}, multiply_adds(p) / multiply_adds_per_thread));
}

using RowMajorMap = Eigen::Map<const RowMajorMatrix>;
// Row-major storage read column-major with swapped extents is the transpose.
using TransposedMap = Eigen::Map<const Eigen::MatrixXd>;

template <typename Lhs, typename Rhs>
void eigen_product(const Lhs& lhs, const Rhs& rhs, const ProductOperands& p) {
    Eigen::Map<RowMajorMatrix> out(p.out, p.rows, p.cols);
    if (p.destination == Destination::accumulate) {
        out.noalias() += lhs.lazyProduct(rhs);
    } else {
        out.noalias() = lhs.lazyProduct(rhs);
    }
}

template <typename Lhs>
void eigen_product_with_rhs(const Lhs& lhs, const ProductOperands& p) {
    if (p.rhs_orientation == Orientation::transposed) {
        eigen_product(lhs, TransposedMap(p.rhs, p.depth, p.cols), p);
    } else {
        eigen_product(lhs, RowMajorMap(p.rhs, p.depth, p.cols), p);
    }
}

void eigen_product(const ProductOperands& p) {
    if (p.lhs_orientation == Orientation::transposed) {
        eigen_product_with_rhs(TransposedMap(p.lhs, p.rows, p.depth), p);
    } else {
        eigen_product_with_rhs(RowMajorMap(p.lhs, p.rows, p.depth), p);
    }
}

OperandView left_view(const ProductOperands& p) {
    if (p.lhs_orientation == Orientation::transposed) {
        return {p.lhs, 1, p.rows, p.rows};
    }
    return {p.lhs, p.depth, 1, p.rows};
}

OperandView right_view(const ProductOperands& p) {
    if (p.rhs_orientation == Orientation::transposed) {
        return {p.rhs, p.depth, 1, p.cols};
    }
    return {p.rhs, 1, p.cols, p.cols};
}

struct AlignedDeleter {
    void operator()(double* block) const { operator delete[](block, std::align_val_t{64}); }
};
using Workspace = std::unique_ptr<double[], AlignedDeleter>;

Workspace allocated_workspace(std::int64_t doubles) {
    Workspace space(static_cast<double*>(
        operator new[](static_cast<std::size_t>(doubles) * sizeof(double), std::align_val_t{64}, std::nothrow)));
    if (space) {
        advise_huge_pages(space.get(), doubles);
    }
    return space;
}

// Empty when there is no room, even with the cache's idle blocks freed.
Workspace workspace_or_none(std::int64_t doubles) {
    Workspace space = allocated_workspace(doubles);
    if (!space) {
        release_cached_matrices();
        space = allocated_workspace(doubles);
    }
    return space;
}

// How one product, or one slice of its depth, is computed: the operands
// packed a stretch of the depth at a time into panels, then tile by tile into
// `out`, a depth block at a time.
struct BlockedProduct {
    OperandView left;
    OperandView right;
    double* out;
    std::int64_t out_row_step;
    std::int64_t first_step;
    std::int64_t depth;
    bool adds_to_out;
    bool one_block_stretch = false;

    std::int64_t row_panels() const { return ceil_div(left.extent, tile_rows); }
    std::int64_t col_panels() const { return ceil_div(right.extent, tile_cols); }
    // The depth is packed a stretch at a time: all of it when both packed
    // operands fit in packed_stretch_doubles, else as many whole depth blocks
    // as fit (one at least), or one block when memory is short. The stretch
    // changes nothing of the sums.
    std::int64_t stretch_steps() const {
        const std::int64_t per_step = row_panels() * tile_rows + col_panels() * tile_cols;
        const std::int64_t blocks =
            one_block_stretch ? 1 : std::max(std::int64_t{1}, packed_stretch_doubles / (per_step * depth_block));
        return std::min(depth, blocks * depth_block);
    }
    // Whole cache lines, so that workspaces placed one after the other stay aligned.
    std::int64_t workspace_doubles() const {
        return ceil_div((row_panels() * tile_rows + col_panels() * tile_cols) * stretch_steps(), 8) * 8;
    }
};

// The parts of one depth block: blocks of row panels times blocks of column
// panels, fixed by the shape alone.
struct PartGrid {
    std::int64_t row_panels_per_part;
    std::int64_t col_panels_per_part;
    std::int64_t row_parts;
    std::int64_t col_parts;

    std::int64_t parts() const { return row_parts * col_parts; }
};

PartGrid grid_with(const BlockedProduct& b, std::int64_t row_panels_per_part, std::int64_t col_panels_per_part) {
    return {row_panels_per_part, col_panels_per_part, ceil_div(b.row_panels(), row_panels_per_part),
            ceil_div(b.col_panels(), col_panels_per_part)};
}

// Halves the longer side of a part (in elements of the result) until there
// are enough parts or they are small enough.
PartGrid part_grid(const BlockedProduct& b) {
    PartGrid grid = grid_with(b, std::min(b.row_panels(), most_row_panels_per_part), b.col_panels());
    const auto part_work = [&](const PartGrid& g) {
        return static_cast<double>(g.row_panels_per_part * tile_rows) *
               static_cast<double>(g.col_panels_per_part * tile_cols) *
               static_cast<double>(std::min(b.depth, depth_block));
    };
    while (grid.parts() < wanted_parts && part_work(grid) >= 2 * smallest_part_multiply_adds) {
        const std::int64_t rows = grid.row_panels_per_part * tile_rows;
        const std::int64_t cols = grid.col_panels_per_part * tile_cols;
        if (cols >= rows && grid.col_panels_per_part > 1) {
            grid = grid_with(b, grid.row_panels_per_part, ceil_div(grid.col_panels_per_part, 2));
        } else if (grid.row_panels_per_part > 1) {
            grid = grid_with(b, ceil_div(grid.row_panels_per_part, 2), grid.col_panels_per_part);
        } else {
            break;
        }
    }
    return grid;
}

// The tile at row panel r and column panel c. A tile past the result's edge
// is computed in a tile of its own and only its inner part kept; one no wider
// than half a tile, by the half-width kernel.
void compute_tile(const BlockedProduct& b, const double* row_panel, const double* col_panel, std::int64_t r,
                  std::int64_t c, std::int64_t steps, bool add) {
    const TileKernels& kernels = tile_kernels();
    const std::int64_t rows = std::min(tile_rows, b.left.extent - r * tile_rows);
    const std::int64_t cols = std::min(tile_cols, b.right.extent - c * tile_cols);
    const bool half = cols <= tile_cols / 2;
    const TileKernel kernel = half ? kernels.half_tile : kernels.tile;
    double* corner = b.out + r * tile_rows * b.out_row_step + c * tile_cols;
    if (rows == tile_rows && cols == (half ? tile_cols / 2 : tile_cols)) {
        kernel(steps, row_panel, col_panel, corner, b.out_row_step, add);
        return;
    }
    double edge[tile_rows * tile_cols] = {};
    for (std::int64_t i = 0; add && i < rows; ++i) {
        std::copy(corner + i * b.out_row_step, corner + i * b.out_row_step + cols, edge + i * tile_cols);
    }
    kernel(steps, row_panel, col_panel, edge, tile_cols, add);
    for (std::int64_t i = 0; i < rows; ++i) {
        std::copy(edge + i * tile_cols, edge + i * tile_cols + cols, corner + i * b.out_row_step);
    }
}

// Adds a tile's inner part to out at row panel r and column panel c.
void add_tile(const ProductOperands& p, const double* tile, std::int64_t r, std::int64_t c) {
    const std::int64_t rows = std::min(tile_rows, p.rows - r * tile_rows);
    const std::int64_t cols = std::min(tile_cols, p.cols - c * tile_cols);
    for (std::int64_t i = 0; i < rows; ++i) {
        double* row = p.out + (r * tile_rows + i) * p.cols + c * tile_cols;
        for (std::int64_t j = 0; j < cols; ++j) {
            row[j] += tile[i * tile_cols + j];
        }
    }
}

// Where a stretch's packed panels are: a panel holds every step of the
// stretch, so one depth block of it is one contiguous piece.
struct PackedStretch {
    double* row_panels;
    double* col_panels;
    std::int64_t steps;

    double* row_panel(std::int64_t r) const { return row_panels + r * tile_rows * steps; }
    double* col_panel(std::int64_t c) const { return col_panels + c * tile_cols * steps; }
};

// One depth block of a part: every column panel of the part, each against
// every row panel of the part. The block's row panels stay in the
// second-level cache, one column panel in the first. Only the product's first
// block may replace what `out` held.
void compute_part(const BlockedProduct& b, const PartGrid& grid, std::int64_t part, const PackedStretch& packed,
                  std::int64_t block_start, bool add) {
    const std::int64_t first_row = part / grid.col_parts * grid.row_panels_per_part;
    const std::int64_t first_col = part % grid.col_parts * grid.col_panels_per_part;
    const std::int64_t last_row = std::min(b.row_panels(), first_row + grid.row_panels_per_part);
    const std::int64_t last_col = std::min(b.col_panels(), first_col + grid.col_panels_per_part);
    const std::int64_t steps = std::min(depth_block, packed.steps - block_start);
    for (std::int64_t c = first_col; c < last_col; ++c) {
        const double* col_panel = packed.col_panel(c) + block_start * tile_cols;
        for (std::int64_t r = first_row; r < last_row; ++r) {
            compute_tile(b, packed.row_panel(r) + block_start * tile_rows, col_panel, r, c, steps, add);
        }
    }
}

// Runs body(begin, end) over [0, count), in pieces of piece_size indices:
// shared over at most `threads` threads, or on this thread at once.
template <typename Body>
void run_ranges(int threads, std::int64_t count, std::int64_t piece_size, Body body) {
    if (threads > 1 && count > piece_size) {
        share_ranges(count, piece_size, body, threads);
    } else {
        body(std::int64_t{0}, count);
    }
}

// One side of a stretch as the packing jobs share it: items of about one
// panel's values each. Whole panels when the operand's lines run along the
// depth; when they lie side by side, runs of steps across every panel, so
// that memory is read in the order it lies (a panel's own values there are
// short runs a line apart, which the prefetcher does not follow).
struct PackingSide {
    using PanelPacker = void (*)(const OperandView&, std::int64_t, std::int64_t, std::int64_t, double*);

    const OperandView& view;
    std::int64_t width;
    double* panels;
    std::int64_t steps;
    PanelPacker pack_panel;
    PanelPacker pack_across;

    bool across() const { return view.outer_step == 1; }
    std::int64_t panel_count() const { return ceil_div(view.extent, width); }
    std::int64_t steps_per_item() const { return std::max(std::int64_t{1}, steps / panel_count()); }
    std::int64_t items() const { return across() ? ceil_div(steps, steps_per_item()) : panel_count(); }

    void pack(std::int64_t item, std::int64_t first_step) const {
        if (!across()) {
            pack_panel(view, item * width, first_step, steps, panels + item * width * steps);
            return;
        }
        const std::int64_t begin = item * steps_per_item();
        const std::int64_t count = std::min(steps_per_item(), steps - begin);
        pack_across(view, first_step + begin, count, width * steps, panels + begin * width);
    }
};

// Items are handed out in pieces of about this many values, so that handing
// out the panels of a shallow product costs little beside copying them.
constexpr std::int64_t packed_values_per_piece = std::int64_t{1} << 14;

void pack_stretch(const BlockedProduct& b, std::int64_t first_step, const PackedStretch& packed, int threads) {
    const PackingSide rows{b.left,           tile_rows,      packed.row_panels, packed.steps,
                           pack_row_panel,   pack_row_panels_across};
    const PackingSide cols{b.right,          tile_cols,      packed.col_panels, packed.steps,
                           pack_col_panel,   pack_col_panels_across};
    const std::int64_t row_items = rows.items();
    const std::int64_t piece = std::max(std::int64_t{1}, packed_values_per_piece / (tile_cols * packed.steps));
    run_ranges(threads, row_items + cols.items(), piece, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            if (item < row_items) {
                rows.pack(item, first_step);
            } else {
                cols.pack(item - row_items, first_step);
            }
        }
    });
}

void run_blocked(const BlockedProduct& b, double* space, int threads) {
    const std::int64_t stretch = b.stretch_steps();
    const PartGrid grid = part_grid(b);
    for (std::int64_t start = 0; start < b.depth; start += stretch) {
        const std::int64_t steps = std::min(stretch, b.depth - start);
        // Column panels first: the kernel reads them with aligned loads, and
        // each is a multiple of 64 bytes long; row values are broadcast.
        const PackedStretch packed{space + b.col_panels() * tile_cols * steps, space, steps};
        pack_stretch(b, b.first_step + start, packed, threads);
        // A depth block of the whole result at a time: its column panels
        // (256 steps of every column) stay in the last-level cache while every
        // row panel runs over them.
        for (std::int64_t block = 0; block < steps; block += depth_block) {
            const bool add = b.adds_to_out || start + block > 0;
            run_ranges(threads, grid.parts(), 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t part = begin; part < end; ++part) {
                    compute_part(b, grid, part, packed, block, add);
                }
            });
        }
    }
}

BlockedProduct whole_product(const ProductOperands& p) {
    return {left_view(p), right_view(p), p.out, p.cols, 0, p.depth, p.destination == Destination::accumulate};
}

std::int64_t depth_slices(const ProductOperands& p) {
    const bool depth_dominates = p.depth >= 4 * std::max(p.rows, p.cols);
    if (!depth_dominates || p.rows * p.cols > largest_depth_split_result ||
        multiply_adds(p) < 2 * multiply_adds_per_thread) {
        return 1;
    }
    return std::min(most_depth_slices, p.depth / shortest_depth_slice);
}

// Slice s of the depth, as a product of its own: the first slice into `out`,
// the others into their partial results.
BlockedProduct depth_slice(const ProductOperands& p, std::int64_t slices, std::int64_t s, double* partials) {
    BlockedProduct b = whole_product(p);
    // One thread packs and computes the slice a block at a time, while the
    // block's panels are still in its own caches.
    b.one_block_stretch = true;
    const std::int64_t slice_steps = ceil_div(ceil_div(p.depth, slices), depth_block) * depth_block;
    b.first_step = s * slice_steps;
    b.depth = std::max(std::int64_t{0}, std::min(slice_steps, p.depth - b.first_step));
    if (s > 0) {
        // No partial results when memory is short: the slice goes tile by tile.
        b.out = partials == nullptr ? nullptr : partials + (s - 1) * p.rows * p.cols;
        b.adds_to_out = false;
    }
    return b;
}

// The product with no workspace, for when memory is short: each tile's
// panels are packed into the stack a depth block at a time, the column panel
// again for every row panel. The sums are those of the packed product; a
// slice after the first goes into a tile of its own, added to out as its
// partial result would be.
void product_without_workspace(const ProductOperands& p, std::int64_t slices) {
    const TileKernel tile = tile_kernels().tile;
    // One pair of panels for the whole process, not on the stack (28 KiB):
    // memory runs short rarely, and calls then take turns.
    alignas(64) static double row_panel[tile_rows * depth_block];
    alignas(64) static double col_panel[tile_cols * depth_block];
    static std::mutex panels_in_use;
    std::lock_guard<std::mutex> lock(panels_in_use);
    for (std::int64_t s = 0; s < slices; ++s) {
        const BlockedProduct b = depth_slice(p, slices, s, nullptr);
        for (std::int64_t c = 0; c < b.col_panels(); ++c) {
            for (std::int64_t r = 0; r < b.row_panels(); ++r) {
                double partial[tile_rows * tile_cols];
                for (std::int64_t done = 0; done < b.depth; done += depth_block) {
                    const std::int64_t steps = std::min(depth_block, b.depth - done);
                    pack_row_panel(b.left, r * tile_rows, b.first_step + done, steps, row_panel);
                    pack_col_panel(b.right, c * tile_cols, b.first_step + done, steps, col_panel);
                    if (s == 0) {
                        compute_tile(b, row_panel, col_panel, r, c, steps, b.adds_to_out || done > 0);
                    } else {
                        tile(steps, row_panel, col_panel, partial, tile_cols, done > 0);
                    }
                }
                if (s > 0) {
                    add_tile(p, partial, r, c);
                }
            }
        }
    }
}

void add_partials(const ProductOperands& p, std::int64_t slices, const double* partials) {
    const std::int64_t size = p.rows * p.cols;
    for_each_range(size, [&](std::int64_t begin, std::int64_t end) {
        Eigen::Map<Eigen::ArrayXd> out(p.out + begin, end - begin);
        for (std::int64_t s = 0; s + 1 < slices; ++s) {
            out += Eigen::Map<const Eigen::ArrayXd>(partials + s * size + begin, end - begin);
        }
    });
}

// Small products pack into the stack (8 KiB of it, little enough for the
// smallest stack a Python thread may have): no allocation on the hot path.
constexpr std::int64_t stack_workspace_doubles = 1024;

void packed_product(const ProductOperands& p) {
    BlockedProduct b = whole_product(p);
    if (b.workspace_doubles() <= stack_workspace_doubles) {
        alignas(64) double space[stack_workspace_doubles];
        run_blocked(b, space, 1);
        return;
    }
    Workspace space = workspace_or_none(b.workspace_doubles());
    if (!space) {
        b.one_block_stretch = true;
        space = workspace_or_none(b.workspace_doubles());
    }
    if (!space) {
        product_without_workspace(p, 1);
        return;
    }
    run_blocked(b, space.get(), threads_for(p));
}

// Each slice is packed and computed on one thread, into workspace of its own.
void depth_split_product(const ProductOperands& p, std::int64_t slices) {
    const std::int64_t per_slice = depth_slice(p, slices, 0, nullptr).workspace_doubles();
    Workspace partials = workspace_or_none((slices - 1) * p.rows * p.cols);
    Workspace space = workspace_or_none(slices * per_slice);
    if (!partials || !space) {
        product_without_workspace(p, slices);
        return;
    }
    for_each_part(slices, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t s = begin; s < end; ++s) {
            run_blocked(depth_slice(p, slices, s, partials.get()), space.get() + s * per_slice, 1);
        }
    });
    add_partials(p, slices, partials.get());
}

}  // namespace

void multiply_into(const ProductOperands& product) {
    if (product.rows == 0 || product.cols == 0) {
        return;
    }
    if (multiply_adds(product) < packing_threshold) {
        eigen_product(product);
        return;
    }
    const std::int64_t slices = depth_slices(product);
    if (slices > 1) {
        depth_split_product(product, slices);
    } else {
        packed_product(product);
    }
}
