#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

// Native callers may assign, move or swap a tensor's public matrices; the
// blocks a tensor hands to the cache (core/machinery/) when it goes must still
// each be owned once. The cache itself is tested in tests/cpp/machinery/.

namespace {

// 256 x 256 doubles: half a MiB per block, well inside the sizes that are cached.
constexpr Eigen::Index side = 256;

std::shared_ptr<Tensor> constant_tensor(double value, Eigen::Index rows = side, Eigen::Index cols = side) {
    return std::make_shared<Tensor>(Tensor::Matrix(Tensor::Matrix::Constant(rows, cols, value)));
}

// A recorded sum whose operands end with non-zero gradients, so that every
// block they release is dirty when the next tensor takes it.
void make_and_drop_results(Eigen::Index rows, Eigen::Index cols) {
    auto a = constant_tensor(1.0, rows, cols);
    auto b = constant_tensor(2.0, rows, cols);
    auto sum = std::make_shared<Tensor>(*a + *b);
    sum->backward();
    ASSERT_TRUE(same_matrix(sum->data, Tensor::Matrix::Constant(rows, cols, 3.0)));
    ASSERT_TRUE(same_matrix(a->grad, Tensor::Matrix::Ones(rows, cols)));
}

void expect_fresh_results_are_exact(Eigen::Index rows, Eigen::Index cols) {
    for (int i = 0; i < 4; ++i) {
        auto a = constant_tensor(1.5, rows, cols);
        auto b = constant_tensor(-4.0, rows, cols);
        const Tensor product = *a * *b;
        ASSERT_TRUE(same_matrix(product.data, Tensor::Matrix::Constant(rows, cols, -6.0)));
        ASSERT_TRUE(is_zeros(product.grad, rows, cols));
        ASSERT_TRUE(is_zeros(a->grad, rows, cols));
    }
}

struct NativeAssignmentCase {
    std::string name;
    // Changes a tensor's matrices as a native caller may; whatever it returns
    // the caller keeps, and uses after the tensor is gone.
    std::function<Tensor::Matrix(Tensor&)> assign;
};

class NativeAssignmentAcrossCacheUse : public testing::TestWithParam<NativeAssignmentCase> {
protected:
    void SetUp() override { grad_enabled_flag() = true; }
    void TearDown() override { grad_enabled_flag() = true; }
};

// Each block must stay owned by exactly one matrix: the sanitizer job turns a
// double free, a use after free or a read of a cached block into a failure.
TEST_P(NativeAssignmentAcrossCacheUse, KeepsEveryBlockOwnedOnceAndEveryResultExact) {
    make_and_drop_results(side, side);  // leaves blocks of this size cached
    Tensor::Matrix kept_by_caller;
    {
        auto t = constant_tensor(7.0);  // its gradient is a cached block
        kept_by_caller = GetParam().assign(*t);
    }
    make_and_drop_results(side, side);
    make_and_drop_results(side / 2, side * 2);
    expect_fresh_results_are_exact(side, side);
    expect_fresh_results_are_exact(side / 2, side * 2);

    kept_by_caller.setConstant(5.0);
    EXPECT_TRUE((kept_by_caller.array() == 5.0).all());
}

INSTANTIATE_TEST_SUITE_P(
    Assignments, NativeAssignmentAcrossCacheUse,
    testing::Values(
        NativeAssignmentCase{"CopyOfAnotherShape",
                             [](Tensor& t) {
                                 t.grad = counting_matrix(3, 5);
                                 return Tensor::Matrix();
                             }},
        NativeAssignmentCase{"CopyOfTheSameShape",
                             [](Tensor& t) {
                                 t.grad = counting_matrix(side, side);
                                 return Tensor::Matrix();
                             }},
        // The caller's block goes into the tensor, the tensor's into the caller's matrix.
        NativeAssignmentCase{"MoveFromTheCaller",
                             [](Tensor& t) {
                                 Tensor::Matrix own = counting_matrix(side, side);
                                 t.grad = std::move(own);
                                 return own;
                             }},
        NativeAssignmentCase{"MovedOutByTheCaller", [](Tensor& t) { return Tensor::Matrix(std::move(t.grad)); }},
        NativeAssignmentCase{"SwappedWithTheCaller",
                             [](Tensor& t) {
                                 Tensor::Matrix own = counting_matrix(side * 2, side);
                                 t.data.swap(own);
                                 return own;
                             }},
        NativeAssignmentCase{"DataAndGradSwapped",
                             [](Tensor& t) {
                                 t.data.swap(t.grad);
                                 return Tensor::Matrix();
                             }},
        NativeAssignmentCase{"ResizedToEmpty",
                             [](Tensor& t) {
                                 t.grad.resize(0, 0);
                                 return Tensor::Matrix();
                             }},
        // Same number of elements, so Eigen keeps the block under a new shape.
        NativeAssignmentCase{"ReshapedInPlace",
                             [](Tensor& t) {
                                 t.data.resize(side / 2, side * 2);
                                 return Tensor::Matrix();
                             }},
        NativeAssignmentCase{"MovedBetweenTensors",
                             [](Tensor& t) {
                                 Tensor other(counting_matrix(side, side));
                                 t = std::move(other);
                                 return Tensor::Matrix(std::move(other.data));
                             }}),
    [](const testing::TestParamInfo<NativeAssignmentCase>& info) { return info.param.name; });

}  // namespace
