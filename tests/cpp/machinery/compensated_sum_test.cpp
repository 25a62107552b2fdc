#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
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

}  // namespace
