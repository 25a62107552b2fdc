/*
 * Runs the tensor operations forward and checks the values they compute, the shapes and indices
 * they refuse and what they record about their operands. The table every_operation puts all of
 * them behind one call signature, so EveryOperation states the recording rules once, and separate
 * tests cover what is particular to an operation. Recording hangs on one global flag, which
 * RecordingSwitch resets around its tests. While the flag is on, a result keeps its operands as
 * parents and so needs them to have a shared owner, which is why tensors are mostly created
 * through shared pointers here.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

namespace {

const std::string elementwise_message = "Tensor shapes are incompatible for elementwise operation.";
const std::string matmul_message = "Tensor shapes are incompatible for matrix multiplication.";
const std::string row_message = "Tensor row index out of range.";
const std::string index_message = "Tensor index out of range.";

// The ends of the int64 range serve as slice bounds, where a plain start + step or stop - start
// can overflow.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// The switch is process-wide; every test starts with recording on and leaves it on.
class RecordingSwitch : public testing::Test {
protected:
    void SetUp() override { grad_enabled_flag() = true; }
    // A test may switch recording off and end without restoring it; googletest calls TearDown
    // after a failed body too.
    void TearDown() override { grad_enabled_flag() = true; }
};

// One row of the operation table: a call together with what its result must have recorded.
struct OperationCase {
    std::string name;
    // Takes two tensors in every case so that one-operand operations fit the same table; those
    // leave the second parameter unnamed.
    std::function<Tensor(const Tensor&, const Tensor&)> apply;
    std::string tag;
    // When false, the left operand must be the only parent.
    bool uses_right_operand;
    // Expected in the result's scalar field: the factor for Scale, 0.0 for operations that have
    // none.
    double scalar;
};

// GetRow and Slice use fixed indices that fit the 2x2 operands of EveryOperation. The slice takes
// rows 1, 0 and columns 0, 1, so {{1, 2}, {3, 4}} becomes {{3, 4}, {1, 2}}.
const OperationCase every_operation[] = {
    {"Add", [](const Tensor& a, const Tensor& b) { return a + b; }, "+", true, 0.0},
    {"Subtract", [](const Tensor& a, const Tensor& b) { return a - b; }, "-", true, 0.0},
    {"Multiply", [](const Tensor& a, const Tensor& b) { return a * b; }, "*", true, 0.0},
    {"Divide", [](const Tensor& a, const Tensor& b) { return a / b; }, "/", true, 0.0},
    {"Scale", [](const Tensor& a, const Tensor&) { return a * 3.0; }, "*_scalar", false, 3.0},
    {"Matmul", [](const Tensor& a, const Tensor& b) { return a.matmul(b); }, "matmul", true, 0.0},
    {"Sum", [](const Tensor& a, const Tensor&) { return a.sum(); }, "sum", false, 0.0},
    {"GetRow", [](const Tensor& a, const Tensor&) { return a.get_row(1); }, "get_row", false, 0.0},
    {"Slice", [](const Tensor& a, const Tensor&) { return a.slice({1, -1, -1}, {0, 2, 1}); }, "slice", false, 0.0},
};

// Both operands are 2x2, a shape that the elementwise operations and matmul accept alike, so table
// rows need no shapes of their own. A new operation must accept it too.
class EveryOperation : public RecordingSwitch, public testing::WithParamInterface<OperationCase> {
protected:
    const Rows left = {{1.0, 2.0}, {3.0, 4.0}};
    const Rows right = {{5.0, 6.0}, {7.0, 8.0}};
};

TEST_P(EveryOperation, RecordsOperandsInOrderAndTagWhileRecording) {
    const OperationCase& c = GetParam();
    const auto a = shared_tensor(left);
    const auto b = shared_tensor(right);
    const Tensor result = c.apply(*a, *b);

    if (c.uses_right_operand) {
        EXPECT_TRUE(has_parents(result, {a.get(), b.get()}));
    } else {
        EXPECT_TRUE(has_parents(result, {a.get()}));
    }
    EXPECT_STREQ(op_name(result.op), c.tag.c_str());
    EXPECT_EQ(result.scalar, c.scalar);
    // The gradient has the shape of the result and holds zeros before any backward pass.
    EXPECT_TRUE(is_zeros(result.grad(), result.data.rows(), result.data.cols()));
    // Operands are never changed.
    EXPECT_TRUE(same_matrix(a->data, matrix_of(left)));
    EXPECT_TRUE(same_matrix(b->data, matrix_of(right)));
}

TEST_P(EveryOperation, RecordsNothingAndNeedsNoSharedOwnerWhileOff) {
    const OperationCase& c = GetParam();
    // Has to run while the flag is still on. The temporary operands live until this statement
    // ends; after that only the record inside the result keeps them.
    const Tensor recorded = c.apply(*shared_tensor(left), *shared_tensor(right));

    grad_enabled_flag() = false;
    // Plain local tensors have no shared_ptr owner. That is enough with recording off, as no
    // parent has to be stored.
    const Tensor plain_left(left);
    const Tensor plain_right(right);
    const Tensor result = c.apply(plain_left, plain_right);

    EXPECT_TRUE(is_unrecorded(result));
    EXPECT_TRUE(same_matrix(result.data, recorded.data));
    EXPECT_TRUE(is_zeros(result.grad(), result.data.rows(), result.data.cols()));
}

TEST_P(EveryOperation, PlainValueOperandFailsWhileRecording) {
    const OperationCase& c = GetParam();
    const Tensor plain_left(left);
    const Tensor plain_right(right);
    // std::bad_weak_ptr is what shared_from_this throws for an object that no shared_ptr owns.
    EXPECT_TRUE(throws_exactly<std::bad_weak_ptr>([&] { c.apply(plain_left, plain_right); }, "bad_weak_ptr"));
    // With the left operand properly owned, only the right one can cause the failure, which shows
    // that both owners are needed.
    if (c.uses_right_operand) {
        const auto shared_left = shared_tensor(left);
        EXPECT_TRUE(throws_exactly<std::bad_weak_ptr>([&] { c.apply(*shared_left, plain_right); }, "bad_weak_ptr"));
    }
}

// The returned name becomes the end of the test name, so it must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EveryOperation, testing::ValuesIn(every_operation),
                         [](const testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

TEST_F(RecordingSwitch, ElementwiseValuesFollowOperandOrder) {
    const auto a = shared_tensor({{1.0, 8.0}, {3.0, 4.0}});
    const auto b = shared_tensor({{2.0, 2.0}, {5.0, -4.0}});

    EXPECT_TRUE(same_matrix((*a + *b).data, matrix_of({{3.0, 10.0}, {8.0, 0.0}})));
    EXPECT_TRUE(same_matrix((*a * *b).data, matrix_of({{2.0, 16.0}, {15.0, -16.0}})));
    EXPECT_TRUE(same_matrix((*a / *b).data, matrix_of({{0.5, 4.0}, {0.6, -1.0}})));
    EXPECT_TRUE(same_matrix((*a * -2.0).data, matrix_of({{-2.0, -16.0}, {-6.0, -8.0}})));

    // Addition and multiplication give the same result for swapped operands, so the order is
    // checked on subtraction, in the values as well as in the parents.
    const Tensor a_minus_b = *a - *b;
    const Tensor b_minus_a = *b - *a;
    EXPECT_TRUE(same_matrix(a_minus_b.data, matrix_of({{-1.0, 6.0}, {-2.0, 8.0}})));
    EXPECT_TRUE(same_matrix(b_minus_a.data, matrix_of({{1.0, -6.0}, {2.0, -8.0}})));
    EXPECT_TRUE(has_parents(a_minus_b, {a.get(), b.get()}));
    EXPECT_TRUE(has_parents(b_minus_a, {b.get(), a.get()}));
}

TEST_F(RecordingSwitch, TensorCombinedWithItselfIsRecordedTwice) {
    const auto t = shared_tensor({{1.0, 2.0}});
    const Tensor doubled = *t + *t;
    // There is one parent entry per operand position, even if both are the same tensor, so a walk
    // over the parents meets t twice.
    EXPECT_TRUE(has_parents(doubled, {t.get(), t.get()}));
    EXPECT_TRUE(same_matrix(doubled.data, matrix_of({{2.0, 4.0}})));
}

TEST_F(RecordingSwitch, RecordKeepsOperandsAliveAfterTheirOwnersLetGo) {
    auto t = shared_tensor({{1.0, 2.0}});
    const std::weak_ptr<Tensor> watched = t;
    const Tensor scaled = *t * 2.0;
    // Drops the test's only owning handle; the weak pointer does not count as one. The parent must
    // then still read 2.0, the operand's value, and not the scaled 4.0.
    t.reset();
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(scaled.parents[0]->data(0, 1), 2.0);
}

TEST_F(RecordingSwitch, EmptyOperandsGiveEmptyRecordedResult) {
    const auto a = std::make_shared<Tensor>();
    const auto b = std::make_shared<Tensor>();
    const Tensor result = *a + *b;
    // Two 0x0 operands have equal shapes, so this counts as a normal operation and is recorded,
    // unlike a slice that selects nothing.
    EXPECT_TRUE(is_zeros(result.data, 0, 0));
    EXPECT_TRUE(has_parents(result, {a.get(), b.get()}));
    EXPECT_STREQ(op_name(result.op), "+");
}

TEST_F(RecordingSwitch, DivisionByZeroFollowsIeee) {
    const auto one = shared_tensor({{1.0}});
    const auto zero = shared_tensor({{0.0}});
    // Dividing by zero throws nothing: 1 / 0 is positive infinity and 0 / 0 is NaN, which needs
    // isnan because it never compares equal.
    EXPECT_EQ((*one / *zero).data(0, 0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan((*zero / *zero).data(0, 0)));
}

TEST_F(RecordingSwitch, ElementwiseRejectsDifferentShapes) {
    const std::pair<Rows, Rows> mismatches[] = {
        {{{1.0, 2.0}, {3.0, 4.0}}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}},  // fewer columns on the left
        {{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}, {{1.0, 2.0}, {3.0, 4.0}}},  // more columns on the left
        {{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}, {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}}},  // same size, transposed
        {{{1.0}}, {}},
    };
    for (const auto& [left, right] : mismatches) {
        const auto a = shared_tensor(left);
        const auto b = shared_tensor(right);
        for (const OperationCase& c : every_operation) {
            // Selects by tag because the other operations do not share this rule. Matmul, for one,
            // accepts the 2x3 and 3x2 pair and gives a 2x2 result.
            if (c.tag == "+" || c.tag == "-" || c.tag == "*" || c.tag == "/") {
                EXPECT_TRUE(throws_exactly<std::runtime_error>([&] { c.apply(*a, *b); }, elementwise_message))
                    << c.name << " of " << a->data.rows() << "x" << a->data.cols() << " and " << b->data.rows()
                    << "x" << b->data.cols();
            }
        }
    }
}

TEST_F(RecordingSwitch, MatmulMultipliesAsMatrices) {
    const auto a = shared_tensor({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    const auto b = shared_tensor({{1.0, 0.0, 2.0, 1.0}, {0.0, 1.0, 1.0, -1.0}, {1.0, 1.0, 0.0, 2.0}});
    const Tensor product = a->matmul(*b);
    // Element (0, 3) is 1 * 1 + 2 * -1 + 3 * 2 = 5. The factors are 2x3 and 3x4, so a mix-up of
    // rows and columns would show in the shape.
    EXPECT_TRUE(same_matrix(product.data, matrix_of({{4.0, 5.0, 4.0, 5.0}, {10.0, 11.0, 13.0, 11.0}})));
}

TEST_F(RecordingSwitch, MatmulRejectsMismatchedInnerDimension) {
    const auto a = shared_tensor({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    // Both tensors have 3 columns, so a check of columns against columns would pass. What must
    // agree is the left column count, 3, with the right row count, here 4.
    const auto b = std::make_shared<Tensor>(Eigen::MatrixXd(Eigen::MatrixXd::Ones(4, 3)));
    EXPECT_TRUE(throws_exactly<std::runtime_error>([&] { a->matmul(*b); }, matmul_message));
    // Equal shapes are not enough either: 2x3 times 2x3 sets 3 columns against 2 rows.
    EXPECT_TRUE(throws_exactly<std::runtime_error>([&] { a->matmul(*a); }, matmul_message));
}

TEST_F(RecordingSwitch, MatmulOverEmptyInnerDimensionGivesZeros) {
    const auto a = std::make_shared<Tensor>(Eigen::MatrixXd(2, 0));
    const auto b = std::make_shared<Tensor>(Eigen::MatrixXd(0, 3));
    // Each element is a sum over no products and so must be 0. The 2x3 result still has storage,
    // which has to be filled although there is nothing to multiply.
    EXPECT_TRUE(is_zeros(a->matmul(*b).data, 2, 3));
}

TEST_F(RecordingSwitch, SumAddsEveryElement) {
    const auto t = shared_tensor({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.5}});
    EXPECT_TRUE(same_matrix(t->sum().data, matrix_of({{21.5}})));
}

TEST_F(RecordingSwitch, SumOfEmptyTensorIsRecordedZero) {
    const auto empty = std::make_shared<Tensor>();
    const Tensor total = empty->sum();
    // The sum is 1x1 even without elements to add, and it still counts as a recorded operation on
    // its operand.
    EXPECT_TRUE(is_zeros(total.data, 1, 1));
    EXPECT_TRUE(has_parents(total, {empty.get()}));
    EXPECT_STREQ(op_name(total.op), "sum");
}

TEST_F(RecordingSwitch, GetRowCopiesOneRow) {
    // The tensor holds 0 to 11 row by row, so row 2 starts at 2 * 4 = 8.
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(3, 4)));
    EXPECT_TRUE(same_matrix(t->get_row(0).data, matrix_of({{0.0, 1.0, 2.0, 3.0}})));
    EXPECT_TRUE(same_matrix(t->get_row(2).data, matrix_of({{8.0, 9.0, 10.0, 11.0}})));
}

TEST_F(RecordingSwitch, GetRowOfTensorWithoutColumnsIsOneByZero) {
    const auto t = std::make_shared<Tensor>(Eigen::MatrixXd(3, 0));
    // Only the row count decides whether a row exists: row 2 of 3 is valid although it has no
    // elements.
    const Tensor row = t->get_row(2);
    EXPECT_EQ(row.data.rows(), 1);
    EXPECT_EQ(row.data.cols(), 0);
}

TEST_F(RecordingSwitch, GetRowRejectsRowsOutsideTheTensor) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(3, 4)));
    const auto empty = std::make_shared<Tensor>();
    // -1 and 3 lie directly outside the valid rows 0 to 2; a negative row is refused and not
    // counted from the end.
    for (const std::int32_t row : {-1, 3, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { t->get_row(row); }, row_message)) << "row " << row;
    }
    EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { empty->get_row(0); }, row_message));
}

// rows and cols are walks given as start, stop and step, with stop itself not visited; expected
// lists the selected elements in the order of the walk.
struct SliceCase {
    std::string name;
    Slice rows;
    Slice cols;
    Rows expected;
};

class SliceSelection : public RecordingSwitch, public testing::WithParamInterface<SliceCase> {};

// On a 5 x 4 tensor holding 0 .. 19 row by row.
TEST_P(SliceSelection, TakesIndicesInWalkOrderAndRecords) {
    const SliceCase& c = GetParam();
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(5, 4)));
    const Tensor selected = t->slice(c.rows, c.cols);
    EXPECT_TRUE(same_matrix(selected.data, matrix_of(c.expected)));
    EXPECT_TRUE(is_zeros(selected.grad(), selected.data.rows(), selected.data.cols()));
    // Even a slice that takes the whole tensor, as in Everything, is recorded as an operation on
    // t.
    EXPECT_TRUE(has_parents(selected, {t.get()}));
    EXPECT_STREQ(op_name(selected.op), "slice");
}

// Reversed needs a stop of -1 to include index 0 on the way down: rows 2, 1, 0. In StepPastStop
// the rows go from 4 to 1 and would next be -2, beyond the stop, so two rows remain; with column 1
// they hold 4 * 4 + 1 = 17 and 1 * 4 + 1 = 5.
INSTANTIATE_TEST_SUITE_P(
    Walks, SliceSelection,
    testing::Values(SliceCase{"Block", {0, 2, 1}, {1, 3, 1}, {{1.0, 2.0}, {5.0, 6.0}}},
                    SliceCase{"StepTwo", {0, 5, 2}, {0, 4, 3}, {{0.0, 3.0}, {8.0, 11.0}, {16.0, 19.0}}},
                    SliceCase{"Reversed", {2, -1, -1}, {3, 1, -1}, {{11.0, 10.0}, {7.0, 6.0}, {3.0, 2.0}}},
                    SliceCase{"StepPastStop", {4, 0, -3}, {1, 2, 7}, {{17.0}, {5.0}}},
                    SliceCase{"Everything", {0, 5, 1}, {0, 4, 1},
                              {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}, {16, 17, 18, 19}}}),
    [](const testing::TestParamInfo<SliceCase>& info) { return info.param.name; });

TEST_F(RecordingSwitch, SliceTakingNothingIsEmptyAndUnrecordedEvenWhileRecording) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(5, 4)));
    const Slice all_cols{0, 4, 1};
    // A walk is empty when its step does not lead from start towards stop. The last entry has both
    // bounds far outside the tensor but visits no index, so it is no error.
    const Slice nothing[] = {
        {2, 2, 1},   // start at stop
        {3, 1, 1},   // upward walk starting past stop
        {1, 3, -1},  // downward walk starting below stop
        {0, 3, 0},   // zero step, start before stop
        {3, 0, 0},   // zero step, start after stop: must not loop forever
        {int64_max, int64_min, 1},
    };
    for (const Slice& empty : nothing) {
        // One empty axis makes the whole result 0x0, not 0x4 or 5x0, whichever axis it is.
        for (const Tensor& selected : {t->slice(empty, all_cols), t->slice({0, 5, 1}, empty)}) {
            EXPECT_TRUE(is_zeros(selected.data, 0, 0)) << "{" << empty.start << ", " << empty.stop << ", " << empty.step << "}";
            EXPECT_TRUE(is_zeros(selected.grad(), 0, 0));
            EXPECT_TRUE(is_unrecorded(selected));
        }
    }
}

TEST_F(RecordingSwitch, SliceRejectsIndicesOutsideTheTensor) {
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(5, 4)));
    const Slice all_rows{0, 5, 1};
    const Slice all_cols{0, 4, 1};
    // The indices visited decide, not the bounds: {4, -2, -1} fails because it reaches -1, while a
    // stop of -1 would end the walk at 0. Likewise {5, 6, 1} visits a single index, 5, one past
    // the last row.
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
    // Column 4 is the first one outside. {0, int64_max, 2} starts on a valid column, so checking
    // the start alone would not catch it.
    const Slice outside_cols[] = {{0, 5, 1}, {3, -2, -1}, {4, 5, 1}, {0, int64_max, 2}};
    for (const Slice& cols : outside_cols) {
        EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { t->slice(all_rows, cols); }, index_message))
            << "cols {" << cols.start << ", " << cols.stop << ", " << cols.step << "}";
    }
}

// Walks between far-apart int64 bounds take more indices than int64 can count.
TEST(SliceWalk, LengthOfOverlongWalkSaturates) {
    // From 0 down to int64_min, without the stop, there are 2^63 indices, one more than int64_max.
    EXPECT_EQ(walk_length({0, int64_min, -1}), int64_max);
    EXPECT_EQ(walk_length({int64_min, int64_max, 1}), int64_max);
    // The distance is 2^64 - 1; in steps of 2 that rounds up to 2^63 indices, again one too many.
    EXPECT_EQ(walk_length({int64_max, int64_min, -2}), int64_max);
    // Visits int64_min, then -1, then int64_max - 1. The next step would leave the int64 range, so
    // the count must come out without computing that index.
    EXPECT_EQ(walk_length({int64_min, int64_max, int64_max}), 3);
    // Exactly int64_max indices, so this length is still exact and not cut off.
    EXPECT_EQ(walk_length({0, int64_max, 1}), int64_max);
    EXPECT_EQ(walk_length({2, -1, -1}), 3);
}

// Large enough for the gather to be split across threads.
TEST_F(RecordingSwitch, LargeSliceGathersEveryElement) {
    const Eigen::Index n = 600;
    const auto t = std::make_shared<Tensor>(Tensor(counting_matrix(n, n)));
    // Rows run from 599 down to 0 and columns take 1, 3 and so on up to 599, which makes 300 of
    // them.
    const Tensor selected = t->slice({n - 1, -1, -1}, {1, n, 2});
    ASSERT_EQ(selected.data.rows(), n);
    ASSERT_EQ(selected.data.cols(), n / 2);
    Tensor::Matrix expected(n, n / 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n / 2; ++j) {
            // The source row is n - 1 - i, the source column 1 + 2 * j, and the tensor holds row *
            // n + column. For i = 0 and j = 0 that is 599 * 600 + 1 = 359401.
            expected(i, j) = static_cast<double>((n - 1 - i) * n + 1 + 2 * j);
        }
    }
    EXPECT_TRUE(same_matrix(selected.data, expected));
}

}  // namespace
