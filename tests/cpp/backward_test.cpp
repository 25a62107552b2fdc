#include <exception>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

// The backward pass (core/backward.cpp): the seed, the order in which rules
// run, accumulation across passes, and refusal. Each operation's cases of
// GradientRule and ReshapedAfterRecording stand beside the rest of its tests.

namespace {

class Backward : public RecordingSwitch {};

TEST_F(Backward, FromLeafSeedsOnesAndTouchesNothingElse) {
    const auto leaf = shared_tensor({{1.0, 2.0, 3.0}});
    const auto unrelated = shared_tensor({{4.0}});
    leaf->grad().setConstant(5.0);
    leaf->backward();
    EXPECT_TRUE(same_matrix(leaf->grad(), Tensor::Matrix::Ones(1, 3)));
    EXPECT_TRUE(same_matrix(leaf->data, matrix_of({{1.0, 2.0, 3.0}})));
    EXPECT_TRUE(is_zeros(unrelated->grad(), 1, 1));
}

TEST_F(Backward, ResultLargerThanOneByOneIsSeededWithOnesOfItsShape) {
    const auto a = shared_tensor({{1.0, 2.0}, {3.0, 4.0}});
    const auto b = shared_tensor({{5.0, 6.0}, {7.0, 8.0}});
    const auto r = shared(*a + *b);
    r->backward();
    EXPECT_TRUE(same_matrix(r->grad(), Tensor::Matrix::Ones(2, 2)));
    EXPECT_TRUE(same_matrix(a->grad(), Tensor::Matrix::Ones(2, 2)));
    EXPECT_TRUE(same_matrix(b->grad(), Tensor::Matrix::Ones(2, 2)));
}

// d = (a + b) * a: d's rule must have filled c.grad() before c's rule passes it
// on, which the order d, c, b, a guarantees.
TEST_F(Backward, SharedOperandReceivesEveryPathOnce) {
    const auto a = shared_tensor({{2.0, -1.0}});
    const auto b = shared_tensor({{3.0, 4.0}});
    const auto c = shared(*a + *b);
    const auto d = shared(*c * *a);
    d->backward();
    EXPECT_TRUE(same_matrix(a->grad(), (c->data + a->data).eval()));
    EXPECT_TRUE(same_matrix(b->grad(), a->data));
    EXPECT_TRUE(same_matrix(c->grad(), a->data));
}

// m reaches the output directly and through n. Breadth-first or pre-order
// processing would run m's rule before n adds its share, giving x.grad() 2 or 6.
TEST_F(Backward, IntermediateWaitsForAllConsumersBeforePassingOn) {
    const auto x = shared_tensor({{1.0}});
    const auto m = shared(*x * 2.0);
    const auto n = shared(*m * 3.0);
    const auto out = shared(*m + *n);
    out->backward();
    EXPECT_TRUE(same_matrix(m->grad(), matrix_of({{4.0}})));
    EXPECT_TRUE(same_matrix(x->grad(), matrix_of({{8.0}})));
}

TEST_F(Backward, SecondPassReseedsStartAndAccumulatesEverywhereElse) {
    const auto a = shared_tensor({{2.0}});
    const auto b = shared_tensor({{3.0}});
    const auto y = shared(*a * *b);
    const auto z = shared(y->sum());

    z->backward();
    EXPECT_TRUE(same_matrix(a->grad(), matrix_of({{3.0}})));
    EXPECT_TRUE(same_matrix(b->grad(), matrix_of({{2.0}})));

    z->backward();
    EXPECT_TRUE(same_matrix(z->grad(), matrix_of({{1.0}})));
    EXPECT_TRUE(same_matrix(y->grad(), matrix_of({{2.0}})));
    EXPECT_TRUE(same_matrix(a->grad(), matrix_of({{9.0}})));
    EXPECT_TRUE(same_matrix(b->grad(), matrix_of({{6.0}})));
}

TEST_F(Backward, PassesFromDifferentResultsAddUpInSharedLeaves) {
    const auto x = shared_tensor({{1.0, 2.0}});
    const auto doubled = shared(*x * 2.0);
    const auto tripled = shared(*x * 3.0);
    doubled->backward();
    tripled->backward();
    EXPECT_TRUE(same_matrix(x->grad(), matrix_of({{5.0, 5.0}})));
}

TEST_P(GradientRule, AddsItsContributionToEachParent) {
    const RuleCase& c = GetParam();
    const auto a = shared_tensor(c.a);
    const auto b = shared_tensor(c.b);
    const auto result = shared(c.build(*a, *b));
    result->backward();
    EXPECT_TRUE(same_matrix(a->grad(), matrix_of(c.expected_a_grad)));
    EXPECT_TRUE(same_matrix(b->grad(), matrix_of(c.expected_b_grad)));
}

TEST_F(Backward, PlainValueStartFailsBeforeAnyGradientChanges) {
    const auto a = shared_tensor({{1.0, 2.0}});
    const auto b = shared_tensor({{3.0, 4.0}});
    Tensor plain = *a * *b;
    plain.grad().setConstant(7.0);
    EXPECT_TRUE(throws_exactly<std::bad_weak_ptr>([&] { plain.backward(); }, "bad_weak_ptr"));
    EXPECT_TRUE(same_matrix(plain.grad(), Tensor::Matrix::Constant(1, 2, 7.0)));
    EXPECT_TRUE(is_zeros(a->grad(), 1, 2));
    EXPECT_TRUE(is_zeros(b->grad(), 1, 2));
}

TEST_F(Backward, LongChainRunsWithoutRecursionOnTheCallStack) {
    const auto leaf = shared_tensor({{2.0}});
    const auto top = long_chain_from(leaf);
    top->backward();
    EXPECT_TRUE(same_matrix(leaf->grad(), matrix_of({{1.0}})));
    EXPECT_TRUE(same_matrix(top->parents[0]->grad(), matrix_of({{1.0}})));
}

// Natively both matrices of a recorded operand can be replaced by others of
// another shape; the pass must refuse instead of reading or writing past them.
TEST_P(ReshapedAfterRecording, PassRefusesInsteadOfTouchingOutsideAMatrix) {
    const ReshapedParentCase& c = GetParam();
    const auto a = shared_tensor({{1.0, 2.0}, {3.0, 4.0}});
    const auto b = shared_tensor({{5.0, 6.0}, {7.0, 8.0}});
    const auto result = shared(c.build(*a, *b));
    a->data = Tensor::Matrix::Ones(c.rows, c.cols);
    a->grad() = Tensor::Matrix::Zero(c.rows, c.cols);
    EXPECT_THROW(result->backward(), std::exception);
}

}  // namespace
