#include "core/machinery/matmul_kernel.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cstring>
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

// A product whose result is cut into fewer parts than this for each depth
// block (the weight gradient of a tall batch, whose depth dwarfs its result)
// is split along the depth instead, into slices of whole depth blocks: each
// slice goes into a partial result of its own, and the partial results are
// then added in a fixed order. Only for results small enough to copy a few
// times.
constexpr std::int64_t fewest_parts_to_share = 16;
constexpr std::int64_t largest_depth_split_result = std::int64_t{1} << 16;
constexpr std::int64_t most_depth_slices = 16;

// A product packs both operands whole (one job shared over the threads, then
// one per depth block computing) unless that takes more than this (16 MiB, a
// share of the last-level cache); larger products pack a stretch of the depth
// at a time.
constexpr std::int64_t packed_stretch_doubles = std::int64_t{1} << 21;

// A left operand up to this many values (512 KiB, a core's second-level
// cache) is packed once for every thread; so is a right operand, unless the
// result is a single part high, when each of its column panels serves one
// part only, and is packed by that part's thread.
constexpr std::int64_t largest_shared_operand = std::int64_t{1} << 16;

// Panels packed across are packed in runs of up to this many: long enough
// that the prefetcher follows them, few enough that the panels being written
// (often a multiple of 4 KiB apart, in the same sets of the first-level
// cache) stay in the cache. A thread packs the column panels of its part in
// groups as long.
constexpr std::int64_t most_panels_across = 8;

// The rows of a left operand stored row by row are read in place, not
// packed, for a result at most this many column panels wide: each packed
// value would serve that many tiles at most, too few to repay copying it.
constexpr std::int64_t most_col_panels_reading_rows_in_place = 4;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

double multiply_adds(const ProductOperands& p) {
    return static_cast<double>(p.rows) * static_cast<double>(p.depth) * static_cast<double>(p.cols);
}

// Never more than the pool has: each thread taking part gets a buffer of its
// own in the workspace.
int threads_for(const ProductOperands& p) {
    const double wanted = multiply_adds(p) / multiply_adds_per_thread;
    if (wanted < 2) {
        return 1;
    }
    return static_cast<int>(std::min(static_cast<double>(job_threads_at_most()), wanted));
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

std::int64_t whole_lines(std::int64_t doubles) { return ceil_div(doubles, 8) * 8; }

// The parts of one depth block: blocks of row panels times blocks of column
// panels, fixed by the shape alone.
struct PartGrid {
    std::int64_t row_panels_per_part;
    std::int64_t col_panels_per_part;
    std::int64_t row_parts;
    std::int64_t col_parts;

    std::int64_t parts() const { return row_parts * col_parts; }
};

// The panels of the result, and the depth.
struct PanelCounts {
    std::int64_t row_panels;
    std::int64_t col_panels;
    std::int64_t depth;
};

PartGrid grid_with(const PanelCounts& b, std::int64_t row_panels_per_part, std::int64_t col_panels_per_part) {
    return {row_panels_per_part, col_panels_per_part, ceil_div(b.row_panels, row_panels_per_part),
            ceil_div(b.col_panels, col_panels_per_part)};
}

// Halves the longer side of a part (in elements of the result) until there
// are enough parts or they are small enough.
PartGrid part_grid(const PanelCounts& b) {
    PartGrid grid = grid_with(b, std::min(b.row_panels, most_row_panels_per_part), b.col_panels);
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

// How one product, or one slice of its depth, is computed: a stretch of the
// depth at a time, the right operand's column panels packed for the whole
// stretch and shared by every thread (with the row panels of a small left
// operand), unless each thread packs its own; then part by part, each part
// over every depth block of the stretch, each thread packing the row panels
// of its part of a larger left operand into a buffer of its own, where they
// stay in its caches while it computes the part's tiles into `out`. A thin
// result's left rows are read in place instead.
struct BlockedProduct {
    OperandView left;
    OperandView right;
    double* out;
    std::int64_t out_row_step;
    std::int64_t first_step;
    std::int64_t depth;
    bool adds_to_out;
    int threads = 1;
    bool one_block_stretch = false;

    std::int64_t row_panels() const { return ceil_div(left.extent, tile_rows); }
    std::int64_t col_panels() const { return ceil_div(right.extent, tile_cols); }
    std::int64_t part_rows() const { return std::min(row_panels(), most_row_panels_per_part) * tile_rows; }
    PartGrid grid() const { return part_grid({row_panels(), col_panels(), depth}); }
    // A small left operand is packed whole with the column panels, once for
    // every thread, and stays in the caches; a larger one is packed by each
    // thread a part's rows and a depth block at a time, found then in the
    // thread's own cache, and not written out to memory and read back.
    bool rows_shared() const { return left.extent * depth <= largest_shared_operand; }
    // The rows of a thin result's left operand are read where they lie when
    // they run along the depth and make one panel at least, and not packed.
    bool rows_in_place() const {
        return left.depth_step == 1 && left.extent >= tile_rows &&
               col_panels() <= most_col_panels_reading_rows_in_place;
    }
    bool rows_packed_shared() const { return !rows_in_place() && rows_shared(); }
    bool rows_packed_per_thread() const { return !rows_in_place() && !rows_shared(); }
    // Likewise a small right operand, or one whose result is more than one
    // part high; a larger one under a result one part high (the gradient of
    // a thin batch's left operand, G B^T) is packed by each thread a group
    // of its part's column panels at a time.
    bool cols_shared() const {
        return right.extent * depth <= largest_shared_operand || left.extent > most_row_panels_per_part * tile_rows ||
               grid().row_parts > 1;
    }
    // The depth is packed a stretch at a time: all of it when the panels
    // packed for it (the column panels, and the shared row panels or every
    // thread's) fit in packed_stretch_doubles, else as many whole depth blocks
    // as fit (one at least), or one block when memory is short. The stretch
    // changes nothing of the sums.
    std::int64_t stretch_steps() const {
        if (one_block_stretch) {
            return std::min(depth, depth_block);
        }
        const std::int64_t per_step = (cols_shared() ? col_panels() * tile_cols : 0) +
                                      (rows_packed_shared() ? row_panels() * tile_rows : 0) +
                                      (rows_packed_per_thread() ? threads * part_rows() : 0);
        if (per_step == 0) {
            return depth;
        }
        const std::int64_t blocks = std::max(std::int64_t{1}, packed_stretch_doubles / (per_step * depth_block));
        return std::min(depth, blocks * depth_block);
    }
    // The workspace: the shared column panels first (the kernel reads them
    // with aligned loads, and each is a multiple of 64 bytes long; row values
    // are broadcast), then the shared row panels, or each thread's buffer, a
    // line saying which rows it holds before their panels; then each thread's
    // column panels, when they are not shared. Whole cache lines each, so that
    // workspaces placed one after the other stay aligned.
    std::int64_t col_panel_doubles() const {
        return cols_shared() ? whole_lines(col_panels() * tile_cols * stretch_steps()) : 0;
    }
    std::int64_t thread_rows_doubles() const { return 8 + whole_lines(part_rows() * stretch_steps()); }
    std::int64_t row_panel_doubles() const {
        if (rows_packed_shared()) {
            return whole_lines(row_panels() * tile_rows * stretch_steps());
        }
        return rows_packed_per_thread() ? threads * thread_rows_doubles() : 0;
    }
    std::int64_t thread_cols_doubles() const {
        return cols_shared() ? 0 : whole_lines(most_panels_across * tile_cols * std::min(depth, depth_block));
    }
    std::int64_t workspace_doubles() const {
        return col_panel_doubles() + row_panel_doubles() + threads * thread_cols_doubles();
    }
};

// A tile's left values: a packed row panel, or the operand's own rows, and
// the row of the result the tile's first row is: a row panel's first, or,
// for a partial last panel read in place, the operand's last tile_rows rows.
struct RowPanel {
    const double* values;
    LeftRows rows;
    std::int64_t top;
};

// The tile at row panel r and column panel c. A tile past the result's edge,
// or reaching above row panel r, is computed in a tile of its own and only
// the rows and columns of panels r and c kept; one no wider than half a tile,
// by the half-width kernel.
void compute_tile(const BlockedProduct& b, const RowPanel& row_panel, const double* col_panel, std::int64_t r,
                  std::int64_t c, std::int64_t steps, bool add) {
    const std::int64_t above = r * tile_rows - row_panel.top;
    const std::int64_t rows = std::min(tile_rows, b.left.extent - r * tile_rows);
    const std::int64_t cols = std::min(tile_cols, b.right.extent - c * tile_cols);
    const bool half = cols <= tile_cols / 2;
    const TileKernel kernel = tile_kernels().of(row_panel.rows, half);
    const std::int64_t a_row_step = row_panel.rows == LeftRows::in_place ? b.left.outer_step : 1;
    double* corner = b.out + r * tile_rows * b.out_row_step + c * tile_cols;
    if (above == 0 && rows == tile_rows && cols == (half ? tile_cols / 2 : tile_cols)) {
        kernel(steps, row_panel.values, a_row_step, col_panel, corner, b.out_row_step, add);
        return;
    }
    double edge[tile_rows * tile_cols] = {};
    double* const kept = edge + above * tile_cols;
    for (std::int64_t i = 0; add && i < rows; ++i) {
        std::copy(corner + i * b.out_row_step, corner + i * b.out_row_step + cols, kept + i * tile_cols);
    }
    kernel(steps, row_panel.values, a_row_step, col_panel, edge, tile_cols, add);
    for (std::int64_t i = 0; i < rows; ++i) {
        std::copy(kept + i * tile_cols, kept + i * tile_cols + cols, corner + i * b.out_row_step);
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

// A stretch of the depth and its packed column panels: a panel holds every
// step of the stretch, so one depth block of it is one contiguous piece.
struct Stretch {
    std::int64_t start;
    std::int64_t steps;
    double* col_panels;

    const double* col_panel(std::int64_t c, std::int64_t block) const {
        return col_panels + c * tile_cols * steps + block * tile_cols;
    }
};

// A thread's buffer: the row panels of one part over a stretch of the depth,
// a depth block after the other, and which they are (the part's row part, and
// the stretch's first step), so that the thread's next parts (mostly the ones
// after it, with the same rows) need not pack them again.
class ThreadRows {
public:
    explicit ThreadRows(double* buffer) : buffer_(buffer) {}

    bool holds(std::int64_t row_part, std::int64_t first_step) const {
        std::int64_t held[2];
        std::memcpy(held, buffer_, sizeof held);
        return held[0] == row_part && held[1] == first_step;
    }
    void hold(std::int64_t row_part, std::int64_t first_step) {
        const std::int64_t held[2] = {row_part, first_step};
        std::memcpy(buffer_, held, sizeof held);
    }
    double* panels() const { return buffer_ + 8; }

private:
    double* buffer_;
};

// One side of the product, its panels packed one by one when the operand's
// lines run along the depth, else in groups, across.
struct PackingSide {
    using OnePanel = void (*)(const OperandView&, std::int64_t, std::int64_t, std::int64_t, double*);
    using PanelsAcross = void (*)(const OperandView&, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                  double*);

    const OperandView& view;
    std::int64_t width;
    OnePanel pack_one;
    PanelsAcross pack_across;

    // Packs panels [begin, end) over `steps` steps from first_step, panel
    // `begin` at `into`, each after the other.
    void pack(std::int64_t begin, std::int64_t end, std::int64_t first_step, std::int64_t steps,
              double* into) const {
        const bool across = view.outer_step == 1;
        for (std::int64_t panel = begin; panel < end;) {
            const std::int64_t count = across ? std::min(most_panels_across, end - panel) : 1;
            double* panel_start = into + (panel - begin) * width * steps;
            if (across) {
                pack_across(view, panel * width, count, first_step, steps, panel_start);
            } else {
                pack_one(view, panel * width, first_step, steps, panel_start);
            }
            panel += count;
        }
    }
};

PackingSide row_side(const BlockedProduct& b) {
    return {b.left, tile_rows, pack_row_panel, pack_row_panels_across};
}

PackingSide col_side(const BlockedProduct& b) {
    return {b.right, tile_cols, pack_col_panel, pack_col_panels_across};
}

// Where a part finds its row panels for a depth block: packed, panel r at
// first + (r - first_row) * stride; or in place, the operand's rows from
// first (at the block's first step) on, stride apart.
struct RowPanels {
    const double* first;
    std::int64_t first_row;
    std::int64_t stride;
    LeftRows from;
    std::int64_t operand_rows;

    RowPanel row_panel(std::int64_t r) const {
        if (from == LeftRows::packed) {
            return {first + (r - first_row) * stride, from, r * tile_rows};
        }
        const std::int64_t top = std::min(r * tile_rows, operand_rows - tile_rows);
        return {first + top * stride, from, top};
    }

    // Asks for row panel r's rows read in place, a line at a time, while the
    // tile before it runs: no packing pass brings them into the cache, and
    // the prefetcher alone falls behind on rows a few lines long.
    void prefetch_in_place(std::int64_t r, std::int64_t steps) const {
        if (from == LeftRows::packed) {
            return;
        }
        const double* const panel = row_panel(r).values;
        for (std::int64_t i = 0; i < tile_rows; ++i) {
            for (std::int64_t k = 0; k < steps; k += 8) {
                __builtin_prefetch(panel + i * stride + k);
            }
        }
    }
};

// The panels a part covers: row panels [first_row, last_row) and column
// panels [first_col, last_col).
struct PartRange {
    std::int64_t first_row, last_row, first_col, last_col;
};

PartRange part_range(const BlockedProduct& b, const PartGrid& grid, std::int64_t part) {
    const std::int64_t first_row = part / grid.col_parts * grid.row_panels_per_part;
    const std::int64_t first_col = part % grid.col_parts * grid.col_panels_per_part;
    return {first_row, std::min(b.row_panels(), first_row + grid.row_panels_per_part), first_col,
            std::min(b.col_panels(), first_col + grid.col_panels_per_part)};
}

// A depth block of the stretch: its first step within the stretch, and its
// steps.
struct DepthBlock {
    std::int64_t start;
    std::int64_t steps;
};

// One depth block of a part: every column panel of the part against every
// row panel of the part, the part's rows staying in the second-level cache,
// one column panel in the first. Column panels that are not shared are
// packed into the thread's buffer `thread_cols` a group at a time, just
// before the group is used. Only the product's first block may replace what
// `out` held.
void compute_part(const BlockedProduct& b, const PartRange& range, const Stretch& stretch, const DepthBlock& block,
                  const RowPanels& rows, double* thread_cols) {
    const bool add = b.adds_to_out || stretch.start + block.start > 0;
    for (std::int64_t group = range.first_col; group < range.last_col; group += most_panels_across) {
        const std::int64_t group_end = std::min(range.last_col, group + most_panels_across);
        if (thread_cols != nullptr) {
            col_side(b).pack(group, group_end, b.first_step + stretch.start + block.start, block.steps, thread_cols);
        }
        for (std::int64_t c = group; c < group_end; ++c) {
            const double* col_panel = thread_cols != nullptr ? thread_cols + (c - group) * tile_cols * block.steps
                                                             : stretch.col_panel(c, block.start);
            for (std::int64_t r = range.first_row; r < range.last_row; ++r) {
                if (c == range.first_col && r + 1 < range.last_row) {
                    rows.prefetch_in_place(r + 1, block.steps);
                }
                compute_tile(b, rows.row_panel(r), col_panel, r, c, block.steps, add);
            }
        }
    }
}

// Runs body(begin, end, thread) over [0, count), in pieces of piece_size
// indices: shared over at most `threads` threads, or on this thread at once;
// `thread` is the running thread's index in the job, below `threads`.
template <typename Body>
void run_ranges(int threads, std::int64_t count, std::int64_t piece_size, Body body) {
    if (threads > 1 && count > piece_size) {
        auto on_any_thread = [&](std::int64_t begin, std::int64_t end) { body(begin, end, job_thread_index()); };
        share_ranges(count, piece_size, on_any_thread, threads);
    } else {
        body(std::int64_t{0}, count, 0);
    }
}

// Panels are handed out in pieces of about this many values (32 KiB): small
// enough that a small product's packing, which every part waits for, is
// shared by all its threads; large enough that handing out the panels of a
// shallow product costs little beside copying them.
constexpr std::int64_t packed_values_per_piece = std::int64_t{1} << 12;

// Packs the stretch's shared column panels, and its row panels too into
// `row_panels` unless that is null.
void pack_stretch(const BlockedProduct& b, const Stretch& stretch, double* row_panels, int threads) {
    const PackingSide rows = row_side(b);
    const PackingSide cols = col_side(b);
    const std::int64_t row_count = row_panels == nullptr ? 0 : b.row_panels();
    const std::int64_t col_count = b.cols_shared() ? b.col_panels() : 0;
    if (row_count + col_count == 0) {
        return;
    }
    const std::int64_t first_step = b.first_step + stretch.start;
    const std::int64_t piece = std::max(std::int64_t{1}, packed_values_per_piece / (tile_cols * stretch.steps));
    run_ranges(threads, row_count + col_count, piece, [&](std::int64_t begin, std::int64_t end, int) {
        const std::int64_t row_end = std::min(end, row_count);
        if (begin < row_end) {
            rows.pack(begin, row_end, first_step, stretch.steps, row_panels + begin * tile_rows * stretch.steps);
        }
        const std::int64_t col_begin = std::max(begin, row_count) - row_count;
        cols.pack(col_begin, end - row_count, first_step, stretch.steps,
                  stretch.col_panels + col_begin * tile_cols * stretch.steps);
    });
}

// Where a part's row panels for a depth block are: read in place from the
// block's first step, in the stretch's shared panels, or in the thread's
// buffer.
RowPanels row_panels_of_block(const BlockedProduct& b, const PartRange& range, std::int64_t step,
                              const DepthBlock& block, std::int64_t stretch_steps, const double* shared_rows,
                              const ThreadRows& thread_rows) {
    if (b.rows_in_place()) {
        return {b.left.first + step, 0, b.left.outer_step, LeftRows::in_place, b.left.extent};
    }
    if (shared_rows != nullptr) {
        return {shared_rows + block.start * tile_rows, 0, tile_rows * stretch_steps, LeftRows::packed, 0};
    }
    return {thread_rows.panels() + block.start * b.part_rows(), range.first_row, tile_rows * block.steps,
            LeftRows::packed, 0};
}

// Every depth block of the stretch for one part, a block after the other, so
// that no thread waits for the others between blocks, and the part's tiles
// of the result stay in the thread's caches. The part's row panels of a
// larger left operand are packed into the thread's buffer as each block
// comes, unless the buffer holds them already.
void compute_part_over_stretch(const BlockedProduct& b, const PartGrid& grid, const PartRange& range,
                               const Stretch& stretch, double* shared_rows, ThreadRows thread_rows,
                               double* thread_cols) {
    const std::int64_t row_part = range.first_row / grid.row_panels_per_part;
    const std::int64_t first_step = b.first_step + stretch.start;
    const bool pack_rows = b.rows_packed_per_thread() && !thread_rows.holds(row_part, first_step);
    for (std::int64_t first = 0; first < stretch.steps; first += depth_block) {
        const DepthBlock block{first, std::min(depth_block, stretch.steps - first)};
        const RowPanels rows = row_panels_of_block(b, range, first_step + block.start, block, stretch.steps,
                                                   shared_rows, thread_rows);
        if (pack_rows) {
            row_side(b).pack(range.first_row, range.last_row, first_step + block.start, block.steps,
                             thread_rows.panels() + block.start * b.part_rows());
        }
        compute_part(b, range, stretch, block, rows, thread_cols);
    }
    if (pack_rows) {
        thread_rows.hold(row_part, first_step);
    }
}

void run_blocked(const BlockedProduct& b, double* space) {
    const std::int64_t stretch_steps = b.stretch_steps();
    const PartGrid grid = b.grid();
    double* const rows_space = space + b.col_panel_doubles();
    double* const shared_rows = b.rows_packed_shared() ? rows_space : nullptr;
    const auto thread_rows = [&](int thread) { return ThreadRows(rows_space + thread * b.thread_rows_doubles()); };
    double* const cols_space = b.cols_shared() ? nullptr : rows_space + b.row_panel_doubles();
    const auto thread_cols = [&](int thread) {
        return cols_space == nullptr ? nullptr : cols_space + thread * b.thread_cols_doubles();
    };
    for (int thread = 0; b.rows_packed_per_thread() && thread < b.threads; ++thread) {
        thread_rows(thread).hold(-1, -1);
    }
    for (std::int64_t start = 0; start < b.depth; start += stretch_steps) {
        const Stretch stretch{start, std::min(stretch_steps, b.depth - start), space};
        pack_stretch(b, stretch, shared_rows, b.threads);
        run_ranges(b.threads, grid.parts(), 1, [&](std::int64_t begin, std::int64_t end, int thread) {
            for (std::int64_t part = begin; part < end; ++part) {
                compute_part_over_stretch(b, grid, part_range(b, grid, part), stretch, shared_rows,
                                          thread_rows(thread), thread_cols(thread));
            }
        });
    }
}

BlockedProduct whole_product(const ProductOperands& p) {
    return {left_view(p), right_view(p), p.out, p.cols, 0, p.depth, p.destination == Destination::accumulate};
}

// How a product's depth is cut: `count` slices of `steps` steps each, whole
// depth blocks, the last one shorter, none of them empty.
struct DepthSplit {
    std::int64_t count;
    std::int64_t steps;
};

DepthSplit depth_split(const ProductOperands& p) {
    const DepthSplit whole{1, p.depth};
    if (p.rows * p.cols > largest_depth_split_result || multiply_adds(p) < 2 * multiply_adds_per_thread ||
        whole_product(p).grid().parts() >= fewest_parts_to_share) {
        return whole;
    }
    const std::int64_t wanted = std::min(most_depth_slices, p.depth / depth_block);
    if (wanted < 2) {
        return whole;
    }
    const std::int64_t steps = ceil_div(ceil_div(p.depth, wanted), depth_block) * depth_block;
    return {ceil_div(p.depth, steps), steps};
}

// Slice s of the depth, as a product of its own: the first slice into `out`,
// the others into their partial results.
BlockedProduct depth_slice(const ProductOperands& p, const DepthSplit& split, std::int64_t s, double* partials) {
    BlockedProduct b = whole_product(p);
    // One thread packs and computes the slice a block at a time, while the
    // block's panels are still in its own caches.
    b.one_block_stretch = true;
    b.first_step = s * split.steps;
    b.depth = std::min(split.steps, p.depth - b.first_step);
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
void product_without_workspace(const ProductOperands& p, const DepthSplit& split) {
    const TileKernel tile = tile_kernels().tile;
    // One pair of panels for the whole process, not on the stack (28 KiB):
    // memory runs short rarely, and calls then take turns.
    alignas(64) static double row_panel[tile_rows * depth_block];
    alignas(64) static double col_panel[tile_cols * depth_block];
    static std::mutex panels_in_use;
    std::lock_guard<std::mutex> lock(panels_in_use);
    for (std::int64_t s = 0; s < split.count; ++s) {
        const BlockedProduct b = depth_slice(p, split, s, nullptr);
        for (std::int64_t c = 0; c < b.col_panels(); ++c) {
            for (std::int64_t r = 0; r < b.row_panels(); ++r) {
                double partial[tile_rows * tile_cols];
                for (std::int64_t done = 0; done < b.depth; done += depth_block) {
                    const std::int64_t steps = std::min(depth_block, b.depth - done);
                    pack_row_panel(b.left, r * tile_rows, b.first_step + done, steps, row_panel);
                    pack_col_panel(b.right, c * tile_cols, b.first_step + done, steps, col_panel);
                    if (s == 0) {
                        compute_tile(b, {row_panel, LeftRows::packed, r * tile_rows}, col_panel, r, c, steps,
                                     b.adds_to_out || done > 0);
                    } else {
                        tile(steps, row_panel, 1, col_panel, partial, tile_cols, done > 0);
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

// Products that pack little pack into the stack (8 KiB of it, little enough
// for the smallest stack a Python thread may have): no allocation on the hot
// path. They keep their threads (a thin result's rows read in place pack
// nothing of a large left operand), which read the caller's stack while it
// waits for them.
constexpr std::int64_t stack_workspace_doubles = 1024;

void packed_product(const ProductOperands& p) {
    BlockedProduct b = whole_product(p);
    b.threads = threads_for(p);
    if (b.workspace_doubles() <= stack_workspace_doubles) {
        alignas(64) double space[stack_workspace_doubles];
        run_blocked(b, space);
        return;
    }
    Workspace space = workspace_or_none(b.workspace_doubles());
    if (!space) {
        b.one_block_stretch = true;
        space = workspace_or_none(b.workspace_doubles());
    }
    if (!space) {
        product_without_workspace(p, {1, p.depth});
        return;
    }
    run_blocked(b, space.get());
}

// The room each slice gets: the most any slice needs. A shorter last slice
// may pack an operand shared that the others pack a part at a time, and need
// more than they do.
std::int64_t workspace_per_slice(const ProductOperands& p, const DepthSplit& split) {
    std::int64_t most = 0;
    for (std::int64_t s = 0; s < split.count; ++s) {
        most = std::max(most, depth_slice(p, split, s, nullptr).workspace_doubles());
    }
    return most;
}

// Each slice is packed and computed on one thread, into workspace of its own.
void depth_split_product(const ProductOperands& p, const DepthSplit& split) {
    const std::int64_t per_slice = workspace_per_slice(p, split);
    Workspace partials = workspace_or_none((split.count - 1) * p.rows * p.cols);
    Workspace space = workspace_or_none(split.count * per_slice);
    if (!partials || !space) {
        product_without_workspace(p, split);
        return;
    }
    for_each_part(split.count, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t s = begin; s < end; ++s) {
            run_blocked(depth_slice(p, split, s, partials.get()), space.get() + s * per_slice);
        }
    });
    add_partials(p, split.count, partials.get());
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
    const DepthSplit split = depth_split(product);
    if (split.count > 1) {
        depth_split_product(product, split);
    } else {
        packed_product(product);
    }
}
