/*
 * Runs each registered OperationCase with recording on, with it off, and with operands that have
 * no shared owner, then checks ownership and leaf behaviour on small graphs. All of it turns on
 * grad_enabled_flag(), shared state that tests switch off midway, so each test relies on starting
 * with it on.
 */
#include <memory>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

// What record_operation keeps of an operation, and the switch that turns it
// off. Every operation's cases of RecordedOperation stand beside the rest of
// its tests.

namespace {

TEST_P(RecordedOperation, RecordsOperandsInOrderAndTagWhileRecording) {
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
    EXPECT_TRUE(is_zeros(result.grad(), result.data.rows(), result.data.cols()));
    // Operands are never changed.
    EXPECT_TRUE(same_matrix(a->data, matrix_of(left)));
    EXPECT_TRUE(same_matrix(b->data, matrix_of(right)));
}

TEST_P(RecordedOperation, RecordsNothingAndNeedsNoSharedOwnerWhileOff) {
    const OperationCase& c = GetParam();
    // Made before the switch goes off, as the reference: recording must not alter the computed
    // values.
    const Tensor recorded = c.apply(*shared_tensor(left), *shared_tensor(right));

    grad_enabled_flag() = false;
    const Tensor plain_left(left);
    const Tensor plain_right(right);
    const Tensor result = c.apply(plain_left, plain_right);

    EXPECT_TRUE(is_unrecorded(result));
    EXPECT_TRUE(same_matrix(result.data, recorded.data));
    EXPECT_TRUE(is_zeros(result.grad(), result.data.rows(), result.data.cols()));
}

// Recording asks each operand for its shared owner, and a plain local object has none, hence
// std::bad_weak_ptr.
TEST_P(RecordedOperation, PlainValueOperandFailsWhileRecording) {
    const OperationCase& c = GetParam();
    const Tensor plain_left(left);
    const Tensor plain_right(right);
    EXPECT_TRUE(throws_exactly<std::bad_weak_ptr>([&] { c.apply(plain_left, plain_right); }, "bad_weak_ptr"));
    if (c.uses_right_operand) {
        const auto shared_left = shared_tensor(left);
        // The left operand now has an owner, so this failure can only come from the right one.
        EXPECT_TRUE(throws_exactly<std::bad_weak_ptr>([&] { c.apply(*shared_left, plain_right); }, "bad_weak_ptr"));
    }
}

class Recording : public RecordingSwitch {};

TEST_F(Recording, TensorCombinedWithItselfIsRecordedTwice) {
    const auto t = shared_tensor({{1.0, 2.0}});
    const Tensor doubled = *t + *t;
    EXPECT_TRUE(has_parents(doubled, {t.get(), t.get()}));
    EXPECT_TRUE(same_matrix(doubled.data, matrix_of({{2.0, 4.0}})));
}

TEST_F(Recording, RecordKeepsOperandsAliveAfterTheirOwnersLetGo) {
    auto t = shared_tensor({{1.0, 2.0}});
    const std::weak_ptr<Tensor> watched = t;
    const Tensor scaled = *t * 2.0;
    // Drops the test's own reference, leaving the parent list of scaled as the owner that keeps
    // the operand alive.
    t.reset();
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(scaled.parents[0]->data(0, 1), 2.0);
}

TEST_F(Recording, ResultMadeWhileRecordingOffIsALeaf) {
    const auto t = shared_tensor({{1.0, 2.0}});
    grad_enabled_flag() = false;
    const auto scaled = shared(*t * 3.0);
    // Recording is on again before backward(), so the zero gradient comes from the missing record
    // and not from the switch.
    grad_enabled_flag() = true;
    scaled->backward();
    EXPECT_TRUE(is_zeros(t->grad(), 1, 2));
}

}  // namespace
