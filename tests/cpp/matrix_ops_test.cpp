/*
 * Exercises four tensor operations in two ways: fixture tests with results worked out by hand, and
 * case tables that feed parameterized suites such as RecordedOperation, whose test bodies stand in
 * recording_test.cpp. Operands are held by shared pointers, because an operation that records
 * itself needs an owner for each parent. Intermediate results are wrapped with shared() for the
 * same reason before another operation takes them. The slice tests carry most of the edge cases:
 * walk direction, empty walks and bounds near the 64-bit limits.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

// The matrix product, the sum, a row and a slice of a tensor
// (core/matrix_ops.cpp): their values, what they record, their gradient rules
// and their loops on either vector width.

namespace {

// The rejection tests hand these texts to throws_exactly together with the exception type, so
// rewording a message in the library means changing it here too.
const std::string matmul_message = "Tensor shapes are incompatible for matrix multiplication.";
const std::string row_message = "Tensor row index out of range.";
const std::string index_message = "Tensor index out of range.";

// As slice bounds these two lie so far apart that stop - start does not fit in 64 signed bits,
// which catches a length computed by plain subtraction.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// The tests below expect parents without touching the switch, so they depend on recording being on
// when each one starts.
class MatrixOps : public RecordingSwitch {};

// The flag after the tag says whether the right operand must appear among the parents, and the
// last number is the scalar the result must carry. The shared operands have to suit every case:
// left needs at least two rows and two columns for get_row(1) and the slice, which takes rows 1
// and 0 of columns 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Matrix, RecordedOperation,
    testing::Values(
        OperationCase{"Matmul", [](const Tensor& a, const Tensor& b) { return a.matmul(b); }, "matmul", true, 0.0},
        OperationCase{"Sum", [](const Tensor& a, const Tensor&) { return a.sum(); }, "sum", false, 0.0},
        OperationCase{"GetRow", [](const Tensor& a, const Tensor&) { return a.get_row(1); }, "get_row", false, 0.0},
        OperationCase{"Slice", [](const Tensor& a, const Tensor&) { return a.slice({1, -1, -1}, {0, 2, 1}); },
                      "slice", false, 0.0}),
    case_name<OperationCase>);

// Sizes 2, 3 and 4 all differ, so mixed-up dimensions cannot go unnoticed. The last element is 4*1
// + 5*(-1) + 6*2 = 11.
TEST_F(MatrixOps, MatmulMultipliesAsMatrices) {
    const auto a = shared_tensor({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    const auto b = shared_tensor({{1.0, 0.0, 2.0, 1.0}, {0.0, 1.0, 1.0, -1.0}, {1.0, 1.0, 0.0, 2.0}});
    const Tensor product = a->matmul(*b);
    EXPECT_TRUE(same_matrix(product.data, matrix_of({{4.0, 5.0, 4.0, 5.0}, {10.0, 11.0, 13.0, 11.0}})));
}

TEST_F(MatrixOps, MatmulRejectsMismatchedInnerDimension) {
    const auto a = shared_tensor({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    const auto b = std::make_shared<Tensor>(Eigen::MatrixXd(Eigen::MatrixXd::Ones(4, 3)));
    // Both operands have three columns, but the product needs three rows on the right and finds
    // four.
    EXPECT_TRUE(throws_exactly<std::runtime_error>([&] { a->matmul(*b); }, matmul_message));
    // Equal shapes would do for an elementwise operation, yet 2 x 3 by 2 x 3 has inner sizes 3 and
    // 2.
    EXPECT_TRUE(throws_exactly<std::runtime_error>([&] { a->matmul(*a); }, matmul_message));
}

// Each of the six elements is a sum over no terms, so the product has to write zeros even though
// there is nothing to multiply.
TEST_F(MatrixOps, MatmulOverEmptyInnerDimensionGivesZeros) {
    const auto a = std::make_shared<Tensor>(Eigen::MatrixXd(2, 0));
    const auto b = std::make_shared<Tensor>(Eigen::MatrixXd(0, 3));
    EXPECT_TRUE(is_zeros(a->matmul(*b).data, 2, 3));
}

TEST_F(MatrixOps, SumAddsEveryElement) {
    const auto t = shared_tensor({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.5}});
    EXPECT_TRUE(same_matrix(t->sum().data, matrix_of({{21.5}})));
}

// A sum over nothing still yields a 1 x 1 result with a parent, unlike an empty slice, which stays
// unrecorded.
TEST_F(MatrixOps, SumOfEmptyTensorIsRecordedZero) {
    const auto empty = std::make_shared<Tensor>();
    const Tensor total = empty->sum();
    EXPECT_TRUE(is_zeros(total.data, 1, 1));
    EXPECT_TRUE(has_parents(total, {empty.get()}));
    EXPECT_STREQ(op_name(total.op), "sum");
}

// The backward pass starts the total at 1 and must get through a parent with no elements, leaving
// that parent's gradient 0 x 0.
TEST_F(MatrixOps, SumOfEmptyTensorChangesNothingInIt) {
    const auto empty = std::make_shared<Tensor>();
    const auto empty_total = shared(empty->sum());
    empty_total->backward();
    EXPECT_TRUE(is_zeros(empty->grad(), 0, 0));
    EXPECT_TRUE(same_matrix(empty_total->grad(), matrix_of({{1.0}})));
}

TEST_F(MatrixOps, GetRowCopiesOneRow) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(3, 4)));
    EXPECT_TRUE(same_matrix(t->get_row(0).data, matrix_of({{0.0, 1.0, 2.0, 3.0}})));
    EXPECT_TRUE(same_matrix(t->get_row(2).data, matrix_of({{8.0, 9.0, 10.0, 11.0}})));
}

// Row 2 exists even though it holds nothing, so the index is accepted and the result keeps its
// single row instead of collapsing to 0 x 0.
TEST_F(MatrixOps, GetRowOfTensorWithoutColumnsIsOneByZero) {
    const auto t = std::make_shared<Tensor>(Eigen::MatrixXd(3, 0));
    const Tensor row = t->get_row(2);
    EXPECT_EQ(row.data.rows(), 1);
    EXPECT_EQ(row.data.cols(), 0);
}

TEST_F(MatrixOps, GetRowRejectsRowsOutsideTheTensor) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(3, 4)));
    const auto empty = std::make_shared<Tensor>();
    // Negative rows do not count from the end, and 3 is the first index past the last row.
    for (const std::int32_t row : {-1, 3, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { t->get_row(row); }, row_message)) << "row " << row;
    }
    EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { empty->get_row(0); }, row_message));
}

// Each Slice is start, stop and step, with stop excluded; expected lists the chosen elements in
// the order the walk meets them.
struct SliceCase {
    std::string name;
    Slice rows;
    Slice cols;
    Rows expected;
};

// RecordingSwitch is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class SliceSelection : public RecordingSwitch, public testing::WithParamInterface<SliceCase> {};

// On a 5 x 4 tensor holding 0 .. 19 row by row.
TEST_P(SliceSelection, TakesIndicesInWalkOrderAndRecords) {
    const SliceCase& c = GetParam();
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(5, 4)));
    const Tensor selected = t->slice(c.rows, c.cols);
    EXPECT_TRUE(same_matrix(selected.data, matrix_of(c.expected)));
    EXPECT_TRUE(is_zeros(selected.grad(), selected.data.rows(), selected.data.cols()));
    EXPECT_TRUE(has_parents(selected, {t.get()}));
    EXPECT_STREQ(op_name(selected.op), "slice");
}

// The element at row r, column c is 4r + c. Reversed needs a stop of -1 to include row 0, since
// stop itself is left out. In StepPastStop the rows go 4, 1 and then -2, which is beyond the stop,
// so only 17 and 5 are taken.
INSTANTIATE_TEST_SUITE_P(
    Walks, SliceSelection,
    testing::Values(SliceCase{"Block", {0, 2, 1}, {1, 3, 1}, {{1.0, 2.0}, {5.0, 6.0}}},
                    SliceCase{"StepTwo", {0, 5, 2}, {0, 4, 3}, {{0.0, 3.0}, {8.0, 11.0}, {16.0, 19.0}}},
                    SliceCase{"Reversed", {2, -1, -1}, {3, 1, -1}, {{11.0, 10.0}, {7.0, 6.0}, {3.0, 2.0}}},
                    SliceCase{"StepPastStop", {4, 0, -3}, {1, 2, 7}, {{17.0}, {5.0}}},
                    SliceCase{"Everything", {0, 5, 1}, {0, 4, 1},
                              {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}, {16, 17, 18, 19}}}),
    case_name<SliceCase>);

// An empty walk in one dimension makes the whole result 0 x 0, not 0 x 4 or 5 x 0. The last case
// starts far outside the tensor and still must not throw, because no index is ever taken.
TEST_F(MatrixOps, SliceTakingNothingIsEmptyAndUnrecordedEvenWhileRecording) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(5, 4)));
    const Slice all_cols{0, 4, 1};
    const Slice nothing[] = {
        {2, 2, 1},   // start at stop
        {3, 1, 1},   // upward walk starting past stop
        {1, 3, -1},  // downward walk starting below stop
        {0, 3, 0},   // zero step, start before stop
        {3, 0, 0},   // zero step, start after stop: must not loop forever
        {int64_max, int64_min, 1},
    };
    for (const Slice& empty : nothing) {
        for (const Tensor& selected : {t->slice(empty, all_cols), t->slice({0, 5, 1}, empty)}) {
            EXPECT_TRUE(is_zeros(selected.data, 0, 0)) << "{" << empty.start << ", " << empty.stop << ", " << empty.step << "}";
            EXPECT_TRUE(is_zeros(selected.grad(), 0, 0));
            EXPECT_TRUE(is_unrecorded(selected));
        }
    }
}

TEST_F(MatrixOps, SliceRejectsIndicesOutsideTheTensor) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(5, 4)));
    const Slice all_rows{0, 5, 1};
    const Slice all_cols{0, 4, 1};
    // Some walks start outside and others only step out: {4, -2, -1} is valid down to row 0 and
    // then reaches -1. The last one visits int64_min, -1 and int64_max - 1, after which one more
    // step would overflow.
    const Slice outside_rows[] = {
        {0, 6, 1},
        {-1, 2, 1},
        {5, 6, 1},
        {4, -2, -1},
        {0, int64_max, 1},  // must be refused before anything is allocated
        {int64_max - 1, int64_max, 1},
        {0, int64_min, -1},
        {int64_min, int64_max, 1},
        {int64_min, int64_max, int64_max},
    };
    for (const Slice& rows : outside_rows) {
        EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { t->slice(rows, all_cols); }, index_message))
            << "rows {" << rows.start << ", " << rows.stop << ", " << rows.step << "}";
    }
    // {0, 5, 1} and {4, 5, 1} would be valid as rows, so they are refused only if columns are
    // checked against their own count of 4.
    const Slice outside_cols[] = {{0, 5, 1}, {3, -2, -1}, {4, 5, 1}, {0, int64_max, 2}};
    for (const Slice& cols : outside_cols) {
        EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { t->slice(all_rows, cols); }, index_message))
            << "cols {" << cols.start << ", " << cols.stop << ", " << cols.step << "}";
    }
}

// Large enough for the gather to be split across threads.
TEST_F(MatrixOps, LargeSliceGathersEveryElement) {
    const Eigen::Index n = 600;
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(n, n)));
    const Tensor selected = t->slice({n - 1, -1, -1}, {1, n, 2});
    ASSERT_EQ(selected.data.rows(), n);
    ASSERT_EQ(selected.data.cols(), n / 2);
    Tensor::Matrix expected(n, n / 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n / 2; ++j) {
            // Result row i comes from row n - 1 - i and result column j from column 1 + 2j, so the
            // first element is 599 * 600 + 1 = 359401.
            expected(i, j) = static_cast<double>((n - 1 - i) * n + 1 + 2 * j);
        }
    }
    EXPECT_TRUE(same_matrix(selected.data, expected));
}

const Rows ones_3x4 = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};

// Each case gives both operands, the scalar to differentiate and the two expected gradients. In
// MatmulByItself the parent fills both roles: element (0, 0) gets row sum 3 as left factor and
// column sum 4 as right factor, 7 in all. SliceReversedWithStep picks 9, 7, 3, 1, so the weight 1
// lands on the 9 and 4 on the 1. SliceSameParentTwice fails if the second contribution replaces
// the first. An unused right operand keeps a zero gradient.
INSTANTIATE_TEST_SUITE_P(
    Matrix, GradientRule,
    testing::Values(
        RuleCase{"Matmul", {{1, 2, 3}, {4, 5, 6}}, ones_3x4,
                 [](const Tensor& a, const Tensor& b) { return total(a.matmul(b)); }, {{4, 4, 4}, {4, 4, 4}},
                 {{5, 5, 5, 5}, {7, 7, 7, 7}, {9, 9, 9, 9}}},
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
    case_name<RuleCase>);

std::vector<ReshapedParentCase> matrix_reshapes() {
    std::vector<ReshapedParentCase> cases = every_reshape("Matmul", [](const Tensor& a, const Tensor& b) { return a.matmul(b); });
    // Swapping the operands inside the lambda puts a on the right, so the same reshapes are tried
    // on the other factor.
    for (ReshapedParentCase& c : every_reshape("MatmulRight", [](const Tensor& a, const Tensor& b) { return b.matmul(a); })) {
        cases.push_back(std::move(c));
    }
    // A selection only overruns a parent that shrank.
    cases.push_back({"GetRowSmaller", [](const Tensor& a, const Tensor&) { return a.get_row(1); }, 1, 2});
    // This slice reads column 1 of both rows, so a 2 x 1 parent keeps every row it needs and lacks
    // just the column.
    cases.push_back({"SliceSmaller", [](const Tensor& a, const Tensor&) { return a.slice({1, -1, -1}, {1, 2, 1}); }, 2, 1});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, ReshapedAfterRecording, testing::ValuesIn(matrix_reshapes()),
                         case_name<ReshapedParentCase>);

const GraphCase matrix_graphs[] = {
    {"SumOfScaled", [](auto& a, auto&, auto&) { return shared(shared(*a * 3.0)->sum()); }},
    {"Matmul", [](auto& a, auto&, auto& m) { return shared(shared(a->matmul(*m))->sum()); }},
    {"MatmulAfterSubtract",
     [](auto& a, auto& b, auto& m) {
         // Multiplying r by a requires r to have as many columns as a has rows, so m must have the
         // transposed shape of a. The later product then has a's shape again, and a collects
         // gradient from three separate uses.
         const Handle r = shared(*shared(a->matmul(*m)) * 2.0);
         return shared(shared(*shared(*shared(r->matmul(*a)) - *a) * *b)->sum());
     }},
    {"Row", [](auto& a, auto&, auto&) { return shared(shared(a->get_row(a->data.rows() - 1))->sum()); }},
    {"Slice",
     [](auto& a, auto& b, auto&) {
         // Bounds come from the operand because the graph runs at several shapes. Both selections
         // use the same walks, so their shapes agree for the elementwise product.
         const Slice rows{0, a->data.rows(), 2};
         const Slice cols{a->data.cols() - 1, -1, -1};
         return shared(shared(*shared(a->slice(rows, cols)) * *shared(b->slice(rows, cols)))->sum());
     }},
};

INSTANTIATE_TEST_SUITE_P(Matrix, BothVectorWidths,
                         testing::Combine(testing::ValuesIn(matrix_graphs), testing::ValuesIn(vector_width_shapes)),
                         width_case_name);

// Scaling by -1 sends a gradient of -1 into the product, where a factor of +0 gives -0. Adding -0
// to +0 gives +0 in the default rounding, so storing and adding differ only in the sign bit, which
// == ignores.
INSTANTIATE_TEST_SUITE_P(
    Matrix, FirstContribution,
    // The product's single term is -0.
    testing::Values(SignedZeroCase{"Matmul", [](auto& m, auto& z) { return shared(*shared(m->matmul(*z)) * -1.0); }}),
    case_name<SignedZeroCase>);

}  // namespace
