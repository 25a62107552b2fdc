#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

namespace {

std::shared_ptr<Tensor> shared(Tensor&& t) { return std::make_shared<Tensor>(std::move(t)); }

// Recorded sum of a result; the result gets the shared owner recording needs.
Tensor total(Tensor&& t) { return shared(std::move(t))->sum(); }

class Backward : public testing::Test {
protected:
    void SetUp() override { grad_enabled_flag() = true; }
    void TearDown() override { grad_enabled_flag() = true; }
};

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

struct RuleCase {
    std::string name;
    Rows a;
    Rows b;
    std::function<Tensor(const Tensor&, const Tensor&)> build;
    Rows expected_a_grad;
    Rows expected_b_grad;
};

class GradientRule : public Backward, public testing::WithParamInterface<RuleCase> {};

TEST_P(GradientRule, AddsItsContributionToEachParent) {
    const RuleCase& c = GetParam();
    const auto a = shared_tensor(c.a);
    const auto b = shared_tensor(c.b);
    const auto result = shared(c.build(*a, *b));
    result->backward();
    EXPECT_TRUE(same_matrix(a->grad(), matrix_of(c.expected_a_grad)));
    EXPECT_TRUE(same_matrix(b->grad(), matrix_of(c.expected_b_grad)));
}

const Rows ones_3x4 = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};

INSTANTIATE_TEST_SUITE_P(
    Tags, GradientRule,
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
        RuleCase{"Matmul", {{1, 2, 3}, {4, 5, 6}}, ones_3x4,
                 [](const Tensor& a, const Tensor& b) { return total(a.matmul(b)); }, {{4, 4, 4}, {4, 4, 4}},
                 {{5, 5, 5, 5}, {7, 7, 7, 7}, {9, 9, 9, 9}}},
        RuleCase{"AddToItself", {{1, 2}}, {{0}}, [](const Tensor& a, const Tensor&) { return total(a + a); },
                 {{2, 2}}, {{0}}},
        RuleCase{"MultiplyByItself", {{1, -2}}, {{0}}, [](const Tensor& a, const Tensor&) { return total(a * a); },
                 {{2, -4}}, {{0}}},
        RuleCase{"MatmulByItself", {{1, 2}, {3, 4}}, {{0}},
                 [](const Tensor& a, const Tensor&) { return total(a.matmul(a)); }, {{7, 11}, {9, 13}}, {{0}}},
        // Multiplied by b so that each selected element's gradient says where it went.
        RuleCase{"GetRow", {{1, 2}, {3, 4}, {5, 6}}, {{10, 20}},
                 [](const Tensor& a, const Tensor& b) { return total(*shared(a.get_row(1)) * b); },
                 {{0, 0}, {10, 20}, {0, 0}}, {{3, 4}}},
        RuleCase{"SliceReversedWithStep", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{1, 2}, {3, 4}},
                 [](const Tensor& a, const Tensor& b) { return total(*shared(a.slice({2, -1, -2}, {2, -1, -2})) * b); },
                 {{4, 0, 3}, {0, 0, 0}, {2, 0, 1}}, {{9, 7}, {3, 1}}},
        RuleCase{"SliceSameParentTwice", {{1, 2}, {3, 4}}, {{0}},
                 [](const Tensor& a, const Tensor&) { return total(*shared(a.slice({0, 1, 1}, {0, 2, 1})) + *shared(a.get_row(0))); },
                 {{2, 2}, {0, 0}}, {{0}}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST_F(Backward, SumOfEmptyTensorChangesNothingInIt) {
    const auto empty = std::make_shared<Tensor>();
    const auto empty_total = shared(empty->sum());
    empty_total->backward();
    EXPECT_TRUE(is_zeros(empty->grad(), 0, 0));
    EXPECT_TRUE(same_matrix(empty_total->grad(), matrix_of({{1.0}})));
}

TEST_F(Backward, ResultMadeWhileRecordingOffIsALeaf) {
    const auto t = shared_tensor({{1.0, 2.0}});
    grad_enabled_flag() = false;
    const auto scaled = shared(*t * 3.0);
    grad_enabled_flag() = true;
    scaled->backward();
    EXPECT_TRUE(is_zeros(t->grad(), 1, 2));
}

TEST_F(Backward, RulesReadOperandValuesAtTheTimeOfThePass) {
    const auto a = shared_tensor({{2.0}});
    const auto b = shared_tensor({{3.0}});
    const auto product = shared(*a * *b);
    b->data(0, 0) = 10.0;
    product->backward();
    EXPECT_TRUE(same_matrix(a->grad(), matrix_of({{10.0}})));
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

constexpr int long_chain_length = 1'000'000;

// Each link scales the previous one by 1, so the leaf's gradient stays 1.
std::shared_ptr<Tensor> long_chain_from(const std::shared_ptr<Tensor>& leaf) {
    std::shared_ptr<Tensor> link = leaf;
    for (int i = 0; i < long_chain_length; ++i) {
        link = shared(*link * 1.0);
    }
    return link;
}

TEST_F(Backward, LongChainRunsWithoutRecursionOnTheCallStack) {
    const auto leaf = shared_tensor({{2.0}});
    const auto top = long_chain_from(leaf);
    top->backward();
    EXPECT_TRUE(same_matrix(leaf->grad(), matrix_of({{1.0}})));
    EXPECT_TRUE(same_matrix(top->parents[0]->grad(), matrix_of({{1.0}})));
}

TEST_F(Backward, LongChainIsReleasedWithoutRecursionOnTheCallStack) {
    auto leaf = shared_tensor({{2.0}});
    const std::weak_ptr<Tensor> watched_leaf = leaf;
    auto top = long_chain_from(leaf);
    const std::weak_ptr<Tensor> watched_link = top->parents[0];
    leaf.reset();
    EXPECT_FALSE(watched_leaf.expired());
    top.reset();
    EXPECT_TRUE(watched_link.expired());
    EXPECT_TRUE(watched_leaf.expired());
}

TEST_F(Backward, LongChainHeldByPlainValueIsReleasedToo) {
    auto leaf = shared_tensor({{2.0}});
    const std::weak_ptr<Tensor> watched_leaf = leaf;
    {
        const Tensor plain_top = *long_chain_from(leaf) * 1.0;
        leaf.reset();
        EXPECT_FALSE(watched_leaf.expired());
    }
    EXPECT_TRUE(watched_leaf.expired());
}

struct ReshapedParentCase {
    std::string name;
    std::function<Tensor(const Tensor&, const Tensor&)> build;
    Eigen::Index rows;
    Eigen::Index cols;
};

class ReshapedAfterRecording : public Backward, public testing::WithParamInterface<ReshapedParentCase> {};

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

std::vector<ReshapedParentCase> reshaped_parent_cases() {
    const std::pair<std::string, std::function<Tensor(const Tensor&, const Tensor&)>> shape_bound_operations[] = {
        {"Add", [](const Tensor& a, const Tensor& b) { return a + b; }},
        {"Subtract", [](const Tensor& a, const Tensor& b) { return a - b; }},
        {"Multiply", [](const Tensor& a, const Tensor& b) { return a * b; }},
        {"MultiplyRight", [](const Tensor& a, const Tensor& b) { return b * a; }},
        {"Divide", [](const Tensor& a, const Tensor& b) { return a / b; }},
        {"Scale", [](const Tensor& a, const Tensor&) { return a * 2.0; }},
        {"Matmul", [](const Tensor& a, const Tensor& b) { return a.matmul(b); }},
        {"MatmulRight", [](const Tensor& a, const Tensor& b) { return b.matmul(a); }},
    };
    std::vector<ReshapedParentCase> cases;
    for (const auto& [name, build] : shape_bound_operations) {
        cases.push_back({name + "Smaller", build, 1, 1});
        cases.push_back({name + "Larger", build, 3, 3});
        cases.push_back({name + "SameSizeOtherShape", build, 1, 4});
    }
    // A selection only overruns a parent that shrank.
    cases.push_back({"GetRowSmaller", [](const Tensor& a, const Tensor&) { return a.get_row(1); }, 1, 2});
    cases.push_back({"SliceSmaller", [](const Tensor& a, const Tensor&) { return a.slice({1, -1, -1}, {1, 2, 1}); }, 2, 1});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, ReshapedAfterRecording, testing::ValuesIn(reshaped_parent_cases()),
                         [](const testing::TestParamInfo<ReshapedParentCase>& info) { return info.param.name; });

// The sum's own rule still fits; the reshaped product in between no longer
// matches its operands.
TEST_F(Backward, ReshapedIntermediateMakesPassRefuse) {
    const auto a = shared_tensor({{1.0, 2.0}, {3.0, 4.0}});
    const auto b = shared_tensor({{5.0, 6.0}, {7.0, 8.0}});
    const auto product = shared(*a * *b);
    const auto sum = shared(product->sum());
    product->data = Tensor::Matrix::Ones(3, 3);
    product->grad() = Tensor::Matrix::Zero(3, 3);
    EXPECT_THROW(sum->backward(), std::exception);
}

}  // namespace
