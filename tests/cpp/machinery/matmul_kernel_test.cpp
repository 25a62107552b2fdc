#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/machinery/matmul_kernel.h"

namespace {

// Aligned allocations of at least this many bytes fail: the product's
// workspace comes from them, and must do without.
std::atomic<std::size_t> refused_from_bytes{SIZE_MAX};

}  // namespace

void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (bytes >= refused_from_bytes.load()) {
        return nullptr;
    }
    const auto align = static_cast<std::size_t>(alignment);
    void* block = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    // Workspace starts as NaNs, so that a value read before it is written
    // shows in the result.
    if (block != nullptr) {
        std::memset(block, 0xff, bytes);
    }
    return block;
}

void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }

namespace {

struct Shape {
    std::string name;
    std::int64_t rows;
    std::int64_t depth;
    std::int64_t cols;
};

void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.rows << " x " << shape.depth << " times " << shape.depth << " x " << shape.cols;
}

// Each shape takes one way through the kernel: Eigen for empty extents and
// below the packing threshold, packing into the stack, tiles at the edges of
// the result, operands packed whole on one thread and shared over the helper
// threads, several depth blocks, stretches of the depth too long to pack at
// once, and slices of the depth added from partial results (or not, when the
// result is too large to copy).
const Shape shapes[] = {
    {"NoRows", 0, 5, 7},
    {"NoDepth", 5, 0, 7},
    {"NoCols", 5, 7, 0},
    {"Empty", 0, 0, 0},
    {"OneElement", 1, 1, 1},
    {"JustBelowPacking", 5, 7, 6},
    {"AtPacking", 6, 6, 6},
    {"InTheStack", 33, 17, 45},
    {"OnOneThread", 60, 60, 60},
    {"Square", 256, 256, 256},
    {"SeveralDepthBlocks", 70, 700, 90},
    {"OddDepthOverSeveralBlocks", 64, 1797, 10},
    {"Tall", 1000, 100, 40},
    {"Wide", 40, 100, 1000},
    {"ThinResultColumnsPackedPerThread", 64, 1100, 300},
    {"RowsReadInPlaceNothingShared", 6, 2100, 32},
    {"LongerThanAStretch", 2100, 2100, 9},
    {"DepthSlices", 16, 4096, 24},
    {"ShortestDepthSlices", 64, 512, 16},
    {"SlicesOfWholeBlocksNoneEmpty", 16, 4500, 24},
    {"LastSliceSharesTheRowsTheOthersPackPerPart", 120, 12000, 16},
    {"LastSliceSharesTheColumnsTheOthersPackPerPart", 48, 12000, 100},
    {"DeepWithPartsEnoughToShare", 64, 2048, 64},
    {"DeepButResultTooLargeToCopy", 257, 1028, 256},
};

// A rows x cols operand, stored row-major as it is or transposed.
struct Operand {
    std::vector<double> stored;
    Orientation orientation;
    std::int64_t rows;
    std::int64_t cols;

    double at(std::int64_t row, std::int64_t col) const {
        const std::int64_t index = orientation == Orientation::transposed ? col * rows + row : row * cols + col;
        return stored[static_cast<std::size_t>(index)];
    }
};

// Small integers: every product and every partial sum is exact, so the kernel
// must match the plain loop bit for bit whatever order it adds in.
std::vector<double> small_integers(std::int64_t count, std::mt19937_64& random) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (double& value : values) {
        value = static_cast<double>(static_cast<int>(random() % 9) - 4);
    }
    return values;
}

// The operand's values as the product reads them, row by row.
std::vector<double> as_read(const Operand& operand) {
    std::vector<double> values;
    values.reserve(operand.stored.size());
    for (std::int64_t row = 0; row < operand.rows; ++row) {
        for (std::int64_t col = 0; col < operand.cols; ++col) {
            values.push_back(operand.at(row, col));
        }
    }
    return values;
}

std::vector<double> naive_product(const Operand& lhs, const Operand& rhs, std::vector<double> out,
                                  Destination destination) {
    if (destination == Destination::overwrite) {
        std::fill(out.begin(), out.end(), 0.0);
    }
    const std::vector<double> a = as_read(lhs);
    const std::vector<double> b = as_read(rhs);
    const std::int64_t depth = lhs.cols;
    const std::int64_t cols = rhs.cols;
    for (std::int64_t i = 0; i < lhs.rows; ++i) {
        for (std::int64_t k = 0; k < depth; ++k) {
            for (std::int64_t j = 0; j < cols; ++j) {
                out[static_cast<std::size_t>(i * cols + j)] +=
                    a[static_cast<std::size_t>(i * depth + k)] * b[static_cast<std::size_t>(k * cols + j)];
            }
        }
    }
    return out;
}

std::string describe(Orientation orientation) {
    return orientation == Orientation::transposed ? "Transposed" : "AsStored";
}

using ProductCase = std::tuple<Shape, Orientation, Orientation, Destination>;

std::string case_name(const testing::TestParamInfo<ProductCase>& info) {
    const auto& [shape, lhs, rhs, destination] = info.param;
    return shape.name + "_" + describe(lhs) + "Times" + describe(rhs) + "_" +
           (destination == Destination::accumulate ? "AddedToOut" : "Overwriting");
}

class MultiplyInto : public testing::TestWithParam<ProductCase> {};

TEST_P(MultiplyInto, MatchesThePlainLoopExactly) {
    const auto& [shape, lhs_orientation, rhs_orientation, destination] = GetParam();
    std::mt19937_64 random(shape.rows * 1000003 + shape.depth * 1009 + shape.cols);
    const Operand lhs{small_integers(shape.rows * shape.depth, random), lhs_orientation, shape.rows, shape.depth};
    const Operand rhs{small_integers(shape.depth * shape.cols, random), rhs_orientation, shape.depth, shape.cols};
    // What an overwritten result held before must not leak into it.
    std::vector<double> out = destination == Destination::accumulate
                                  ? small_integers(shape.rows * shape.cols, random)
                                  : std::vector<double>(static_cast<std::size_t>(shape.rows * shape.cols),
                                                        std::numeric_limits<double>::quiet_NaN());
    const std::vector<double> expected = naive_product(lhs, rhs, out, destination);

    multiply_into({lhs.stored.data(), lhs_orientation, rhs.stored.data(), rhs_orientation, out.data(), destination,
                   shape.rows, shape.depth, shape.cols});

    const auto [got, wanted] = std::mismatch(out.begin(), out.end(), expected.begin());
    const auto at = static_cast<std::int64_t>(got - out.begin());
    ASSERT_EQ(got, out.end()) << "row " << at / shape.cols << ", col " << at % shape.cols << ": " << *got
                              << " instead of " << *wanted;
}

std::vector<double> normal_values(std::int64_t count, std::mt19937_64& random) {
    std::normal_distribution<double> normal;
    std::vector<double> values(static_cast<std::size_t>(count));
    for (double& value : values) {
        value = normal(random);
    }
    return values;
}

// Values whose sums round: the kernel's order of addition shows in the bits.
struct RoundingProduct {
    Operand lhs;
    Operand rhs;
    std::vector<double> start;

    RoundingProduct(const Shape& shape, Orientation lhs_orientation, Orientation rhs_orientation,
                    std::mt19937_64& random)
        : lhs{normal_values(shape.rows * shape.depth, random), lhs_orientation, shape.rows, shape.depth},
          rhs{normal_values(shape.depth * shape.cols, random), rhs_orientation, shape.depth, shape.cols},
          start(normal_values(shape.rows * shape.cols, random)) {}

    std::vector<double> computed(Destination destination) const {
        std::vector<double> out = start;
        multiply_into({lhs.stored.data(), lhs.orientation, rhs.stored.data(), rhs.orientation, out.data(),
                       destination, lhs.rows, lhs.cols, rhs.cols});
        return out;
    }
};

// Short of memory, the product packs its depth a block at a time, or has no
// workspace at all; either way it has the same bits.
TEST_P(MultiplyInto, HasTheSameBitsWithLittleOrNoWorkspace) {
    const auto& [shape, lhs_orientation, rhs_orientation, destination] = GetParam();
    std::mt19937_64 random(shape.rows + shape.depth + shape.cols);
    const RoundingProduct product(shape, lhs_orientation, rhs_orientation, random);
    const std::vector<double> expected = product.computed(destination);
    for (const std::size_t refused : {std::size_t{1} << 20, std::size_t{1}}) {
        refused_from_bytes = refused;
        const std::vector<double> got = product.computed(destination);
        refused_from_bytes = SIZE_MAX;
        ASSERT_TRUE(got.empty() || std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)) == 0)
            << "with allocations of " << refused << " bytes and more refused";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShapesAndOrientations, MultiplyInto,
    testing::Combine(testing::ValuesIn(shapes), testing::Values(Orientation::as_stored, Orientation::transposed),
                     testing::Values(Orientation::as_stored, Orientation::transposed),
                     testing::Values(Destination::overwrite, Destination::accumulate)),
    case_name);

// A block of the result computed as a product of its own, with other tiles,
// other parts and another number of them, has the bits it has in the whole:
// how the work is cut (and so the number of threads) changes nothing.
TEST(MultiplyIntoBlocks, HaveTheBitsOfTheWholeProduct) {
    std::mt19937_64 random(11);
    const Shape whole{"Whole", 301, 530, 283};
    const RoundingProduct product(whole, Orientation::as_stored, Orientation::as_stored, random);
    const std::vector<double> expected = product.computed(Destination::overwrite);
    for (const auto& [first_row, rows, first_col, cols] :
         {std::tuple{0, 301, 0, 283}, std::tuple{1, 7, 5, 13}, std::tuple{100, 200, 3, 280}, std::tuple{299, 2, 0, 1}}) {
        std::vector<double> rhs_columns;
        for (std::int64_t k = 0; k < whole.depth; ++k) {
            for (int j = 0; j < cols; ++j) {
                rhs_columns.push_back(product.rhs.at(k, first_col + j));
            }
        }
        std::vector<double> out(static_cast<std::size_t>(rows * cols));
        multiply_into({product.lhs.stored.data() + first_row * whole.depth, Orientation::as_stored,
                       rhs_columns.data(), Orientation::as_stored, out.data(), Destination::overwrite, rows,
                       whole.depth, cols});
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                ASSERT_EQ(out[static_cast<std::size_t>(i * cols + j)],
                          expected[static_cast<std::size_t>((first_row + i) * whole.cols + first_col + j)])
                    << "row " << first_row + i << ", col " << first_col + j;
            }
        }
    }
}

}  // namespace
