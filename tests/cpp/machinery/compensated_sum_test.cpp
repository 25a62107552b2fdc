#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/compensated_sum.h"
#include "core/machinery/cpu_features.h"

namespace {

std::uint64_t bits(double value) {
    std::uint64_t out = 0;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Data on which every rounding error matters: magnitudes from 1e-10 to 1e10,
// large values cancelling around small ones, and an infinity that makes the
// error NaN.
std::vector<double> hostile(std::int64_t count, std::mt19937_64& random) {
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> exponent(-10.0, 10.0);
    std::vector<double> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = normal(random) * std::pow(10.0, exponent(random));
        if (i % 3 == 1) {
            values[i] = -values[i - 1] * (1.0 + 1e-15 * normal(random));
        }
    }
    return values;
}

class BothInstructionSets : public testing::TestWithParam<std::tuple<std::int64_t, bool>> {};

// Lengths around the eight lanes and the 1,024-element chunks of the tensor's sum.
TEST_P(BothInstructionSets, GiveTheSameBits) {
    if (!avx2_usable()) {
        GTEST_SKIP() << "this CPU has no AVX2";
    }
    const auto [count, with_infinity] = GetParam();
    std::mt19937_64 random(static_cast<std::uint64_t>(count));
    std::vector<double> values = hostile(count, random);
    if (with_infinity && count > 0) {
        values[values.size() / 2] = std::numeric_limits<double>::infinity();
    }

    const CompensatedSum sse2 = compensated_sum_sse2(values.data(), count);
    const CompensatedSum avx2 = compensated_sum_avx2(values.data(), count);

    EXPECT_EQ(bits(sse2.sum), bits(avx2.sum)) << sse2.sum << " against " << avx2.sum;
    EXPECT_EQ(bits(sse2.error), bits(avx2.error)) << sse2.error << " against " << avx2.error;
}

INSTANTIATE_TEST_SUITE_P(Lengths, BothInstructionSets,
                         testing::Combine(testing::Values(0, 1, 7, 8, 9, 1023, 1024, 1031, 4099),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::int64_t, bool>>& info) {
                             return std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "WithInfinity" : "");
                         });

// Values whose exact sum is a double, on which a plain left-to-right sum (or
// NumPy's pairwise one) loses the small values to the large ones.
struct ExactCase {
    std::string name;
    std::vector<double> values;
    double exact;
};

std::vector<double> repeated(double value, int times) {
    return std::vector<double>(static_cast<std::size_t>(times), value);
}

std::vector<ExactCase> exact_cases() {
    std::vector<ExactCase> cases;
    std::vector<double> one_then_tiny = repeated(0x1p-53, 1000);
    one_then_tiny.insert(one_then_tiny.begin(), 1.0);
    cases.push_back({"OneThenHalfUlps", one_then_tiny, 1.0 + 1000 * 0x1p-53});

    std::vector<double> large_then_ones = repeated(1.0, 3001);
    large_then_ones.insert(large_then_ones.begin() + 5, 0x1p60);
    large_then_ones.push_back(-0x1p60);
    cases.push_back({"OnesAroundCancellingPowersOfTwo", large_then_ones, 3001.0});

    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> large(-1e10, 1e10);
    std::vector<double> cancelling;
    double small_total = 0.0;
    for (int i = 0; i < 2000; ++i) {
        const double x = large(random);
        cancelling.push_back(x);
        cancelling.push_back(-x);
        cancelling.push_back(static_cast<double>(i % 10));
        small_total += static_cast<double>(i % 10);
    }
    std::shuffle(cancelling.begin(), cancelling.end(), random);
    cases.push_back({"SmallIntegersAmongCancellingLargeValues", cancelling, small_total});
    return cases;
}

class CompensatedSumOf : public testing::TestWithParam<ExactCase> {};

// Whole, and in parts combined in order as the tensor's sum combines its chunks.
TEST_P(CompensatedSumOf, IsTheExactSum) {
    const ExactCase& c = GetParam();
    const auto count = static_cast<std::int64_t>(c.values.size());

    EXPECT_EQ(rounded(compensated_sum(c.values.data(), count)), c.exact);
    EXPECT_EQ(rounded(compensated_sum_sse2(c.values.data(), count)), c.exact);

    CompensatedSum total;
    for (std::int64_t first = 0; first < count; first += 1000) {
        add_compensated(total, compensated_sum(c.values.data() + first, std::min<std::int64_t>(1000, count - first)));
    }
    EXPECT_EQ(rounded(total), c.exact);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompensatedSumOf, testing::ValuesIn(exact_cases()),
                         [](const testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

// Values whose partial sums pass the largest double, in the lanes, between
// lanes, between chunks and in the tail, and what their sum must be: the
// exact sum where that is finite, an infinity of the exact sum's sign where
// it is not. Where the data holds an infinity or NaN, that decides as it
// always has: an overflow and an infinity of the other sign make NaN.
struct OverflowCase {
    std::string name;
    std::int64_t count;
    std::vector<std::pair<std::int64_t, double>> placed;  // every other value is 0.25
    double expected;
};

void PrintTo(const OverflowCase& c, std::ostream* out) { *out << c.name; }

constexpr double big = 1e308;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<OverflowCase> overflow_cases() {
    return {
        {"SameLaneOneAfterTheOther", 256, {{120, big}, {128, big}, {200, -big}, {208, -big}}, 63.0},
        {"AdjacentLanes", 64, {{0, big}, {1, big}, {2, -big}, {3, -big}}, 15.0},
        {"LanesJoinedAcrossChunks", 5000, {{1024, big}, {2048, big}, {3072, -big}, {4096, -big}}, 1249.0},
        {"InTheTail", 6, {{0, big}, {1, big}, {2, -big}, {3, -big}}, 0.5},
        {"LargeValuesInLanesAndTail", 4099, {{0, -big}, {1, -big}, {4097, big}, {4098, big}}, 1023.75},
        {"LargestDoublesAndSmallOnes", 20, {{3, 0x1p1023}, {11, 0x1p1023}, {12, -0x1p1023}, {19, -0x1p1023}}, 4.0},
        {"ExactSumOverflowsUpward", 10, {{0, big}, {8, big}, {9, -big}, {1, big}}, inf},
        {"ExactSumOverflowsDownward", 6, {{0, big}, {1, big}, {2, -big}, {3, -big}, {4, -big}, {5, -big}}, -inf},
        {"OneLargestDouble", 1, {{0, 0x1.fffffffffffffp1023}}, 0x1.fffffffffffffp1023},
        {"InfinityBesideOverflow", 64, {{0, big}, {8, big}, {16, inf}}, inf},
        {"OppositeInfinityBesideOverflow", 64, {{0, big}, {8, big}, {5, -inf}}, nan},
        {"NaNBesideOverflow", 64, {{0, big}, {8, big}, {33, nan}}, nan},
    };
}

std::vector<double> laid_out(const OverflowCase& c) {
    std::vector<double> values(static_cast<std::size_t>(c.count), 0.25);
    for (const auto& [index, value] : c.placed) {
        values[static_cast<std::size_t>(index)] = value;
    }
    return values;
}

void expect_same(double actual, double expected) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(bits(actual), bits(expected)) << actual << " against " << expected;
    }
}

class SumOf : public testing::TestWithParam<OverflowCase> {};

// On either instruction set, whole and in chunks of 1,024 added in order as
// the tensor's sum adds them.
TEST_P(SumOf, OverflowsOnlyWhereTheExactSumDoes) {
    const OverflowCase& c = GetParam();
    const std::vector<double> values = laid_out(c);
    const double* data = values.data();

    expect_same(rounded_or_resummed(compensated_sum_sse2(data, c.count), data, c.count), c.expected);
    if (avx2_usable()) {
        expect_same(rounded_or_resummed(compensated_sum_avx2(data, c.count), data, c.count), c.expected);
    }
    CompensatedSum total;
    for (std::int64_t first = 0; first < c.count; first += 1024) {
        add_compensated(total, compensated_sum(data + first, std::min<std::int64_t>(1024, c.count - first)));
    }
    expect_same(rounded_or_resummed(total, data, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SumOf, testing::ValuesIn(overflow_cases()),
                         [](const testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

}  // namespace
