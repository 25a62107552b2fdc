#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/cpu_features.h"
#include "core/machinery/vector_loops.h"
#include "tests/cpp/test_support.h"

// Every operation and gradient rule runs its loops on AVX2 where the CPU has
// it, else on the baseline; both must give the same bits, and the same bits
// as adding each contribution into gradients of zeros did
// (core/gradient_contributions.cpp). Each operation's cases stand beside the
// rest of its tests.

namespace {

// Values on which any change of rounding or of a zero's sign shows: magnitudes
// over ten decades, both zeros, subnormals, infinities and a NaN.
Tensor::Matrix hostile(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> exponent(-5.0, 5.0);
    Tensor::Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        m.data()[i] = normal(random) * std::pow(10.0, exponent(random));
    }
    const double specials[] = {-0.0, 0.0, 5e-320, -0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (std::size_t k = 0; k < std::size(specials); ++k) {
        const auto at = static_cast<Eigen::Index>((k * 7 + seed) % static_cast<std::uint64_t>(m.size()));
        if (m.size() > 20 || k < 4) {
            m.data()[at] = specials[k];
        }
    }
    return m;
}

// Values and gradients of every tensor after two passes (the first writes the
// gradients, the second adds into them).
std::vector<Tensor::Matrix> run(const GraphCase& c, Eigen::Index rows, Eigen::Index cols) {
    const Handle a = shared(Tensor(hostile(rows, cols, 1)));
    const Handle b = shared(Tensor(hostile(rows, cols, 2)));
    const Handle m = shared(Tensor(hostile(cols, rows, 3)));
    std::vector<Tensor::Matrix> out;
    for (int pass = 0; pass < 2; ++pass) {
        const Handle result = c.build(a, b, m);
        result->backward();
        out.push_back(result->data);
        out.push_back(result->grad());
    }
    for (const Handle& leaf : {a, b, m}) {
        out.push_back(leaf->grad());
    }
    return out;
}

testing::AssertionResult same_bits(const std::vector<Tensor::Matrix>& x, const std::vector<Tensor::Matrix>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].rows() != y[i].rows() || x[i].cols() != y[i].cols() ||
            std::memcmp(x[i].data(), y[i].data(), static_cast<std::size_t>(x[i].size()) * sizeof(double)) != 0) {
            return testing::AssertionFailure() << "matrix " << i << " differs";
        }
    }
    return testing::AssertionSuccess();
}

TEST_P(BothVectorWidths, GiveTheSameBits) {
    if (!avx2_usable()) {
        GTEST_SKIP() << "this CPU has no AVX2";
    }
    const auto& [c, shape] = GetParam();
    use_baseline_vector_loops(true);
    const std::vector<Tensor::Matrix> narrow = run(c, shape.rows, shape.cols);
    use_baseline_vector_loops(false);
    const std::vector<Tensor::Matrix> wide = run(c, shape.rows, shape.cols);
    EXPECT_TRUE(same_bits(narrow, wide));
}

std::uint64_t bits(double x) {
    std::uint64_t out = 0;
    std::memcpy(&out, &x, sizeof out);
    return out;
}

// A first contribution of -0 is written as 0 + (-0) = +0, as adding it into
// zeros made it.
TEST_P(FirstContribution, OfMinusZeroIsWrittenAsPlusZero) {
    grad_enabled_flag() = true;
    for (bool baseline : {true, false}) {
        use_baseline_vector_loops(baseline);
        const Handle minus_one = shared_tensor({{-1.0}});
        const Handle zero = shared_tensor({{0.0}});
        GetParam().build(minus_one, zero)->backward();
        EXPECT_EQ(bits(minus_one->grad()(0, 0)), bits(0.0)) << "baseline " << baseline;
    }
    use_baseline_vector_loops(false);
}

}  // namespace
