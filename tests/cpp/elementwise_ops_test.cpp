/*
 * Checks elementwise tensor arithmetic by running small operations through parameterized suites
 * and a few direct tests. The table elementwise_operations feeds both the recording suite and the
 * shape-mismatch test, while the gradient suites build their own expressions, because each of them
 * needs a particular graph. In those graphs a result is wrapped by shared before it becomes an
 * operand of the next operation, as recording needs a shared owner for what it refers to. Gradient
 * expectations are written as plain numbers for tiny inputs, so they can be worked out by hand.
 */
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

// + - * / of two tensors and a tensor scaled by a number
// (core/elementwise_ops.cpp): their values, what they record, their gradient
// rules and their loops on either vector width.

namespace {

const std::string elementwise_message = "Tensor shapes are incompatible for elementwise operation.";

// Adds nothing to RecordingSwitch; the subclass gives these tests a suite name of their own and
// keeps the inherited setup.
class ElementwiseOps : public RecordingSwitch {};

// Each row gives a name, the call, the expected tag, whether the right operand is used and the
// expected recorded scalar. The last 3.0 in Scale must match the factor inside its lambda.
const OperationCase elementwise_operations[] = {
    {"Add", [](const Tensor& a, const Tensor& b) { return a + b; }, "+", true, 0.0},
    {"Subtract", [](const Tensor& a, const Tensor& b) { return a - b; }, "-", true, 0.0},
    {"Multiply", [](const Tensor& a, const Tensor& b) { return a * b; }, "*", true, 0.0},
    {"Divide", [](const Tensor& a, const Tensor& b) { return a / b; }, "/", true, 0.0},
    {"Scale", [](const Tensor& a, const Tensor&) { return a * 3.0; }, "*_scalar", false, 3.0},
};

INSTANTIATE_TEST_SUITE_P(Elementwise, RecordedOperation, testing::ValuesIn(elementwise_operations),
                         case_name<OperationCase>);

TEST_F(ElementwiseOps, ElementwiseValuesFollowOperandOrder) {
    const auto a = shared_tensor({{1.0, 8.0}, {3.0, 4.0}});
    const auto b = shared_tensor({{2.0, 2.0}, {5.0, -4.0}});

    EXPECT_TRUE(same_matrix((*a + *b).data, matrix_of({{3.0, 10.0}, {8.0, 0.0}})));
    EXPECT_TRUE(same_matrix((*a * *b).data, matrix_of({{2.0, 16.0}, {15.0, -16.0}})));
    // 3 / 5 rounds to the same double as the literal 0.6, so even an exact comparison holds.
    EXPECT_TRUE(same_matrix((*a / *b).data, matrix_of({{0.5, 4.0}, {0.6, -1.0}})));
    EXPECT_TRUE(same_matrix((*a * -2.0).data, matrix_of({{-2.0, -16.0}, {-6.0, -8.0}})));

    // Subtracting both ways exposes a swapped pair: 1 - 2 is -1, 2 - 1 is 1. The parents must swap
    // too, because the gradient has opposite signs for the two sides.
    const Tensor a_minus_b = *a - *b;
    const Tensor b_minus_a = *b - *a;
    EXPECT_TRUE(same_matrix(a_minus_b.data, matrix_of({{-1.0, 6.0}, {-2.0, 8.0}})));
    EXPECT_TRUE(same_matrix(b_minus_a.data, matrix_of({{1.0, -6.0}, {2.0, -8.0}})));
    EXPECT_TRUE(has_parents(a_minus_b, {a.get(), b.get()}));
    EXPECT_TRUE(has_parents(b_minus_a, {b.get(), a.get()}));
}

TEST_F(ElementwiseOps, EmptyOperandsGiveEmptyRecordedResult) {
    const auto a = std::make_shared<Tensor>();
    const auto b = std::make_shared<Tensor>();
    const Tensor result = *a + *b;
    EXPECT_TRUE(is_zeros(result.data, 0, 0));
    EXPECT_TRUE(has_parents(result, {a.get(), b.get()}));
    EXPECT_STREQ(op_name(result.op), "+");
}

TEST_F(ElementwiseOps, DivisionByZeroFollowsIeee) {
    const auto one = shared_tensor({{1.0}});
    const auto zero = shared_tensor({{0.0}});
    EXPECT_EQ((*one / *zero).data(0, 0), std::numeric_limits<double>::infinity());
    // NaN is unequal even to itself, so 0 / 0 needs isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan((*zero / *zero).data(0, 0)));
}

TEST_F(ElementwiseOps, ElementwiseRejectsDifferentShapes) {
    // The third pair, 2x3 against 3x2, has six elements on both sides, so comparing element counts
    // would let it through. The last pair shows that a 1x1 tensor is not stretched or shrunk to
    // fit an empty one.
    const std::pair<Rows, Rows> mismatches[] = {
        {{{1.0, 2.0}, {3.0, 4.0}}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}},  // fewer columns on the left
        {{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}, {{1.0, 2.0}, {3.0, 4.0}}},  // more columns on the left
        {{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}, {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}}},  // same size, transposed
        {{{1.0}}, {}},
    };
    for (const auto& [left, right] : mismatches) {
        const auto a = shared_tensor(left);
        const auto b = shared_tensor(right);
        for (const OperationCase& c : elementwise_operations) {
            // Scale ignores b, so no shape of b could make it throw.
            if (c.uses_right_operand) {
                EXPECT_TRUE(throws_exactly<std::runtime_error>([&] { c.apply(*a, *b); }, elementwise_message))
                    << c.name << " of " << a->data.rows() << "x" << a->data.cols() << " and " << b->data.rows()
                    << "x" << b->data.cols();
            }
        }
    }
}

// The first two lists are the values of a and b, the last two their expected gradients. Divide
// gives a the gradient 1 / b, so 4 and -2 yield 0.25 and -0.5; b gets -a / b^2, so -1 / 16 is
// -0.0625 and -2 / 4 is -0.5. When a stands on both sides its contributions add up: a * a at 1 and
// -2 gives 2 and -4.
INSTANTIATE_TEST_SUITE_P(
    Elementwise, GradientRule,
    testing::Values(
        RuleCase{"Add", {{1, 2}}, {{3, 4}}, [](const Tensor& a, const Tensor& b) { return total(a + b); }, {{1, 1}},
                 {{1, 1}}},
        RuleCase{"Subtract", {{1, 2}}, {{3, 4}}, [](const Tensor& a, const Tensor& b) { return total(a - b); },
                 {{1, 1}}, {{-1, -1}}},
        RuleCase{"Multiply", {{1, 2}}, {{3, 4}}, [](const Tensor& a, const Tensor& b) { return total(a * b); },
                 {{3, 4}}, {{1, 2}}},
        RuleCase{"Divide", {{1, 2}}, {{4, -2}}, [](const Tensor& a, const Tensor& b) { return total(a / b); },
                 {{0.25, -0.5}}, {{-0.0625, -0.5}}},
        RuleCase{"Scale", {{1, 2}}, {{0}}, [](const Tensor& a, const Tensor&) { return total(a * 3.0); }, {{3, 3}},
                 {{0}}},
        RuleCase{"AddToItself", {{1, 2}}, {{0}}, [](const Tensor& a, const Tensor&) { return total(a + a); },
                 {{2, 2}}, {{0}}},
        RuleCase{"MultiplyByItself", {{1, -2}}, {{0}}, [](const Tensor& a, const Tensor&) { return total(a * a); },
                 {{2, -4}}, {{0}}}),
    case_name<RuleCase>);

TEST_F(ElementwiseOps, RulesReadOperandValuesAtTheTimeOfThePass) {
    const auto a = shared_tensor({{2.0}});
    const auto b = shared_tensor({{3.0}});
    const auto product = shared(*a * *b);
    // The product was computed with b as 3, but the gradient for a uses the b found during
    // backward, 10. A rule that saved its operands while recording would give 3.
    b->data(0, 0) = 10.0;
    product->backward();
    EXPECT_TRUE(same_matrix(a->grad(), matrix_of({{10.0}})));
}

std::vector<ReshapedParentCase> elementwise_reshapes() {
    // MultiplyRight computes b * a, which puts the first argument on the right and so reaches the
    // other half of the multiplication rule.
    const std::pair<std::string, BinaryOperation> shape_bound_operations[] = {
        {"Add", [](const Tensor& a, const Tensor& b) { return a + b; }},
        {"Subtract", [](const Tensor& a, const Tensor& b) { return a - b; }},
        {"Multiply", [](const Tensor& a, const Tensor& b) { return a * b; }},
        {"MultiplyRight", [](const Tensor& a, const Tensor& b) { return b * a; }},
        {"Divide", [](const Tensor& a, const Tensor& b) { return a / b; }},
        {"Scale", [](const Tensor& a, const Tensor&) { return a * 2.0; }},
    };
    std::vector<ReshapedParentCase> cases;
    for (const auto& [name, build] : shape_bound_operations) {
        // The non-const reference lets each case be moved into the list instead of copied.
        for (ReshapedParentCase& c : every_reshape(name, build)) {
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Elementwise, ReshapedAfterRecording, testing::ValuesIn(elementwise_reshapes()),
                         case_name<ReshapedParentCase>);

// The sum's own rule still fits; the reshaped product in between no longer
// matches its operands.
TEST_F(ElementwiseOps, ReshapedIntermediateMakesPassRefuse) {
    const auto a = shared_tensor({{1.0, 2.0}, {3.0, 4.0}});
    const auto b = shared_tensor({{5.0, 6.0}, {7.0, 8.0}});
    const auto product = shared(*a * *b);
    const auto sum = shared(product->sum());
    // Both matrices change together. With only data replaced, the sum's rule could already fail on
    // the old 2x2 gradient, and the product's rule would not be reached.
    product->data = Tensor::Matrix::Ones(3, 3);
    product->grad() = Tensor::Matrix::Zero(3, 3);
    EXPECT_THROW(sum->backward(), std::exception);
}

// The cases named Itself pass one tensor as both operands, so its gradient receives two
// contributions; for a - a they cancel.
const GraphCase elementwise_graphs[] = {
    {"Add", [](auto& a, auto& b, auto&) { return shared(*a + *b); }},
    {"Subtract", [](auto& a, auto& b, auto&) { return shared(*a - *b); }},
    {"Multiply", [](auto& a, auto& b, auto&) { return shared(*a * *b); }},
    {"Divide", [](auto& a, auto& b, auto&) { return shared(*a / *b); }},
    {"Scale", [](auto& a, auto&, auto&) { return shared(*a * -1.5); }},
    {"AddItself", [](auto& a, auto&, auto&) { return shared(*a + *a); }},
    {"SubtractItself", [](auto& a, auto&, auto&) { return shared(*a - *a); }},
    {"MultiplyItself", [](auto& a, auto&, auto&) { return shared(*a * *a); }},
    {"DivideItself", [](auto& a, auto&, auto&) { return shared(*a / *a); }},
    {"SumOfSeveralOps",
     [](auto& a, auto& b, auto&) {
         // The whole expression equals the sum of a + a / b, so the gradient of a must collect 1
         // through the product and 1 / b through the addition.
         const Handle product = shared(*a * *b);
         return shared(shared(*shared(*product + *a) / *b)->sum());
     }},
    {"UniformGradientIntoProducts",
     [](auto& a, auto& b, auto&) {
         // The sum gives each element a gradient of 1, and the subtraction passes on 1 to the left
         // and -1 to the right, so multiplication and division both start from a constant
         // gradient.
         const Handle difference = shared(*a - *b);
         return shared(shared(*shared(*difference * *a) - *shared(*b / *a))->sum());
     }},
};

INSTANTIATE_TEST_SUITE_P(Elementwise, BothVectorWidths,
                         testing::Combine(testing::ValuesIn(elementwise_graphs), testing::ValuesIn(vector_width_shapes)),
                         width_case_name);

// In IEEE arithmetic 0.0 + -0.0 is 0.0, so a negative zero is lost when it is added onto a zero
// matrix and kept when it is stored directly. Scale produces one at once: the sum's gradient 1
// times -0.0 is -0.0.
INSTANTIATE_TEST_SUITE_P(
    Elementwise, FirstContribution,
    testing::Values(
        SignedZeroCase{"Multiply", [](auto& m, auto& z) { return shared(*shared(*m * *z) * -1.0); }},
        SignedZeroCase{"Scale", [](auto& m, auto&) { return shared(shared(*m * -0.0)->sum()); }},
        SignedZeroCase{"Subtract", [](auto& m, auto& z) { return shared(*z - *shared(*m * *z)); }}),
    case_name<SignedZeroCase>);

}  // namespace
