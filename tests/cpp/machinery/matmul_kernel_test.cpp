#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/matmul_kernel.h"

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
// below the BLAS threshold, one BLAS call, output tiles halved along the
// longer side over the helper threads, tiles too narrow to halve, and slices
// of the depth added from partial results (or not, when the result is too
// large to copy).
const Shape shapes[] = {
    {"NoRows", 0, 5, 7},
    {"NoDepth", 5, 0, 7},
    {"NoCols", 5, 7, 0},
    {"Empty", 0, 0, 0},
    {"OneElement", 1, 1, 1},
    {"JustBelowTheBlas", 5, 7, 6},
    {"AtTheBlas", 6, 6, 6},
    {"OneBlasCall", 33, 17, 45},
    {"Square", 256, 256, 256},
    {"Tall", 1000, 100, 40},
    {"Wide", 40, 100, 1000},
    {"TilesTooNarrowToHalve", 60, 239, 60},
    {"DepthSlices", 16, 4096, 24},
    {"ShortestDepthSlices", 64, 1024, 64},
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

INSTANTIATE_TEST_SUITE_P(
    ShapesAndOrientations, MultiplyInto,
    testing::Combine(testing::ValuesIn(shapes), testing::Values(Orientation::as_stored, Orientation::transposed),
                     testing::Values(Orientation::as_stored, Orientation::transposed),
                     testing::Values(Destination::overwrite, Destination::accumulate)),
    case_name);

}  // namespace
