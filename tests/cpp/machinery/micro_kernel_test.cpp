#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/micro_kernel.h"

namespace {

// Packed panels of normal values, signed zeros among them, and a tile that
// already holds values, for the kernels to add to; the row panel's values
// also as rows of a longer operand, for the kernels that read them in place.
struct Panels {
    static constexpr std::int64_t spare_per_row = 3;
    std::int64_t depth;
    std::vector<double> rows;
    std::vector<double> cols;  // four spare values, for an aligned start
    std::vector<double> tile;
    std::vector<double> stored_rows;

    explicit Panels(std::int64_t steps) : depth(steps) {
        std::mt19937_64 random(static_cast<std::uint64_t>(steps));
        std::normal_distribution<double> normal;
        rows.resize(static_cast<std::size_t>(tile_rows * steps));
        cols.resize(static_cast<std::size_t>(tile_cols * steps + 4));
        tile.resize(static_cast<std::size_t>(tile_rows * tile_cols));
        for (double& v : rows) {
            v = random() % 7 == 0 ? -0.0 : normal(random);
        }
        for (double& v : cols) {
            v = normal(random);
        }
        for (double& v : tile) {
            v = normal(random);
        }
        stored_rows.assign(static_cast<std::size_t>(tile_rows * row_step()), std::nan(""));
        for (std::int64_t r = 0; r < tile_rows; ++r) {
            for (std::int64_t k = 0; k < steps; ++k) {
                stored_rows[static_cast<std::size_t>(r * row_step() + k)] =
                    rows[static_cast<std::size_t>(k * tile_rows + r)];
            }
        }
    }

    std::int64_t row_step() const { return depth + spare_per_row; }

    // The left values, and the distance between their rows, as `from` reads them.
    const double* left(LeftRows from) const {
        return from == LeftRows::in_place ? stored_rows.data() : rows.data();
    }
    std::int64_t left_row_step(LeftRows from) const { return from == LeftRows::in_place ? row_step() : 1; }

    // Column panels are read with aligned loads.
    const double* col_panel() const {
        const auto address = reinterpret_cast<std::uintptr_t>(cols.data());
        return cols.data() + ((32 - address % 32) % 32) / sizeof(double);
    }
};

// The arithmetic every kernel promises, element by element: the depth's
// products added in order into a sum from +0, fused or not, then stored or
// added to the element.
std::vector<double> promised(const Panels& p, bool fused, bool add, std::int64_t width) {
    std::vector<double> out = p.tile;
    const double* col = p.col_panel();
    for (std::int64_t r = 0; r < tile_rows; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < p.depth; ++k) {
                const double a = p.rows[static_cast<std::size_t>(k * tile_rows + r)];
                const double b = col[k * tile_cols + c];
                sum = fused ? std::fma(a, b, sum) : sum + a * b;
            }
            double& element = out[static_cast<std::size_t>(r * tile_cols + c)];
            element = add ? element + sum : sum;
        }
    }
    return out;
}

void expect_kernels_keep_the_promise(const TileKernels& kernels, bool fused) {
    for (const std::int64_t depth : {1, 3, 4, 5, 64, 257}) {
        const Panels p(depth);
        for (const LeftRows from : {LeftRows::packed, LeftRows::in_place}) {
            for (const bool add : {false, true}) {
                for (const bool half : {false, true}) {
                    std::vector<double> got = p.tile;
                    kernels.of(from, half)(depth, p.left(from), p.left_row_step(from), p.col_panel(), got.data(),
                                           tile_cols, add);
                    const std::vector<double> wanted = promised(p, fused, add, half ? tile_cols / 2 : tile_cols);
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        ASSERT_EQ(std::signbit(got[i]), std::signbit(wanted[i]))
                            << "depth " << depth << ", element " << i;
                        ASSERT_EQ(got[i], wanted[i]) << "depth " << depth << ", in place "
                                                     << (from == LeftRows::in_place) << ", add " << add << ", half "
                                                     << half << ", element " << i;
                    }
                }
            }
        }
    }
}

TEST(TileKernels, TheBaselineKernelsAddSeparateProductsInDepthOrder) {
    expect_kernels_keep_the_promise(baseline_tile_kernels(), false);
}

TEST(TileKernels, TheWideKernelsFuseEachProductIntoTheSumInDepthOrder) {
    const TileKernels* wide = wide_tile_kernels();
    if (wide == nullptr) {
        GTEST_SKIP() << "this CPU has no AVX2 with fused multiply-adds";
    }
    expect_kernels_keep_the_promise(*wide, true);
}

}  // namespace
