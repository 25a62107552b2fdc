/*
 * Checks how a Tensor behaves as a value and as a shared graph node, comparing matrices exactly,
 * parents by object identity and lifetimes through weak pointers. The copy and move tests start
 * from RecordedFixture, which records two operations on shared parents and gives the results
 * different non-zero gradients, so a dropped or mixed-up member shows. The release tests drop
 * strong handles one by one and watch when a weak one expires, so the order of the resets is part
 * of each test. The last part leaves used blocks in the cache, lets a callback rearrange one
 * tensor's matrices, destroys that tensor and allocates again, so that a block with two owners or
 * stale contents can surface in later results.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/cpp/test_support.h"

// The tensor itself (core/tensor.cpp): construction, copy and move, reading an
// element, and what it lets go of when it goes: its parents and its blocks.

namespace {

// Both messages are compared in full by throws_exactly, so a change of wording in the core fails
// these tests.
const std::string ragged_rows_message = "All rows in tensor data must have the same number of columns.";
const std::string index_message = "Tensor index out of range.";

struct ConstructionCase {
    std::string name;
    Rows rows;
    Eigen::Index expected_rows;
    Eigen::Index expected_cols;
};

class ConstructionFromRows : public testing::TestWithParam<ConstructionCase> {};

// For the 0 x 0 cases the loops do not run, and the shape assertions carry the test. They are
// ASSERTs because the loops index data by the expected shape and must not start on a wrong one.
TEST_P(ConstructionFromRows, GivesShapeValuesZeroGradAndNoRecord) {
    const ConstructionCase& c = GetParam();
    const Tensor t(c.rows);

    ASSERT_EQ(t.data.rows(), c.expected_rows);
    ASSERT_EQ(t.data.cols(), c.expected_cols);
    for (Eigen::Index r = 0; r < c.expected_rows; ++r) {
        for (Eigen::Index col = 0; col < c.expected_cols; ++col) {
            EXPECT_EQ(t.data(r, col), c.rows[r][col]) << "at (" << r << ", " << col << ")";
        }
    }
    // The gradient has the shape of the data from the start, also when that shape is 0 x 0.
    EXPECT_TRUE(is_zeros(t.grad(), c.expected_rows, c.expected_cols));
    EXPECT_TRUE(is_unrecorded(t));
}

// An empty first row gives 0 x 0, not 1 x 0 or 2 x 0: the column count of zero also brings the row
// count to zero.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConstructionFromRows,
    testing::Values(ConstructionCase{"NoRows", {}, 0, 0}, ConstructionCase{"OneEmptyRow", {{}}, 0, 0},
                    // Only the first row decides; the others are not examined.
                    ConstructionCase{"FirstRowEmpty", {{}, {1.0, 2.0}}, 0, 0},
                    ConstructionCase{"OneRow", {{1.0, 2.0, 3.0}}, 1, 3},
                    ConstructionCase{"OneColumn", {{1.0}, {2.0}}, 2, 1},
                    ConstructionCase{"Rectangle", {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}, 2, 3}),
    [](const testing::TestParamInfo<ConstructionCase>& info) { return info.param.name; });

// The odd row is shorter in the first input and longer in the second, where it also comes last, so
// comparing just the first two rows would miss it.
TEST(TensorConstruction, RaggedRowsAreRejectedWhetherShorterOrLonger) {
    EXPECT_TRUE(throws_exactly<std::runtime_error>([] { Tensor(Rows{{1.0, 2.0}, {3.0}}); }, ragged_rows_message));
    EXPECT_TRUE(throws_exactly<std::runtime_error>([] { Tensor(Rows{{1.0}, {2.0}, {3.0, 4.0}}); }, ragged_rows_message));
}

TEST(TensorConstruction, DefaultIsEmptyAndUnrecorded) {
    const Tensor t;
    EXPECT_TRUE(is_zeros(t.data, 0, 0));
    EXPECT_TRUE(is_zeros(t.grad(), 0, 0));
    EXPECT_TRUE(is_unrecorded(t));
}

// Eigen::MatrixXd stores this matrix by columns as 1, 4, 2, 5, 3, 6, while the tensor must hold 1,
// 2, 3, 4, 5, 6. A raw copy of the storage would put 5 at index 3, where element (1, 0) must be 4.
TEST(TensorConstruction, FromColumnMajorMatrixKeepsEveryElementAndStoresRowMajor) {
    Eigen::MatrixXd m(2, 3);
    m << 1.0, 2.0, 3.0, 4.0, 5.0, 6.0;
    const Tensor t(m);

    ASSERT_EQ(t.data.rows(), 2);
    ASSERT_EQ(t.data.cols(), 3);
    for (Eigen::Index r = 0; r < 2; ++r) {
        for (Eigen::Index c = 0; c < 3; ++c) {
            EXPECT_EQ(t.data(r, c), m(r, c));
            // Python sees the storage through a row stride of cols elements.
            EXPECT_EQ(t.data.data()[r * 3 + c], m(r, c));
        }
    }
    EXPECT_TRUE(is_zeros(t.grad(), 2, 3));
    EXPECT_TRUE(is_unrecorded(t));
}

// A recorded result with every record field set, its two parents and a
// non-zero gradient, so copy and move have something to carry in each member.
struct RecordedFixture : testing::Test {
    std::shared_ptr<Tensor> parent = shared_tensor({{1.0, 2.0}, {3.0, 4.0}});
    std::shared_ptr<Tensor> other_parent = shared_tensor({{5.0, 6.0}, {7.0, 8.0}});
    std::shared_ptr<Tensor> result;
    std::shared_ptr<Tensor> product;

    // Recording must be on before the two operations, or the results would have no parents to
    // carry. With the values above, result is {{2.5, 5}, {7.5, 10}} and product is {{5, 12}, {21,
    // 32}}.
    void SetUp() override {
        grad_enabled_flag() = true;
        result = std::make_shared<Tensor>(*parent * 2.5);
        product = std::make_shared<Tensor>(*parent * *other_parent);
        result->grad().setConstant(0.5);
        product->grad().setConstant(0.25);
    }
};

// The matrices are duplicated but the parents are not: the copy points at the same parent objects
// and becomes one more owner of them.
TEST_F(RecordedFixture, CopyConstructorDeepCopiesMatricesAndSharesTheVeryParents) {
    // Taken before the copy, because result and product already own parent beside the fixture;
    // only the increase by one matters.
    const long parent_owners = parent.use_count();
    Tensor copy(*product);

    EXPECT_TRUE(same_matrix(copy.data, product->data));
    EXPECT_TRUE(same_matrix(copy.grad(), product->grad()));
    EXPECT_NE(copy.data.data(), product->data.data());
    EXPECT_TRUE(has_parents(copy, {parent.get(), other_parent.get()}));
    EXPECT_EQ(parent.use_count(), parent_owners + 1);
    EXPECT_STREQ(op_name(copy.op), "*");
    // The copy lives on the stack with no shared owner, so it must not take over the weak self
    // handle of product.
    EXPECT_TRUE(copy.weak_from_this().expired());

    // Writing to the copy shows that the storage is separate: product keeps 1 * 5 = 5 in its data
    // and 0.25 in its gradient.
    copy.data(0, 0) = -1.0;
    copy.grad()(0, 0) = -1.0;
    EXPECT_EQ(product->data(0, 0), 5.0);
    EXPECT_EQ(product->grad()(0, 0), 0.25);
}

TEST_F(RecordedFixture, CopyConstructorKeepsScalarOfScalarProduct) {
    const Tensor copy(*result);
    EXPECT_STREQ(op_name(copy.op), "*_scalar");
    EXPECT_EQ(copy.scalar, 2.5);
    EXPECT_TRUE(has_parents(copy, {parent.get()}));
}

// If the weak self handle were copied with the other members, the copy would hand out handles to
// the source and record the wrong object as a parent.
TEST_F(RecordedFixture, CopyIntoNewSharedHandleOwnsItselfNotTheSource) {
    const auto copy = std::make_shared<Tensor>(*result);
    EXPECT_EQ(copy->weak_from_this().lock(), copy);
    EXPECT_EQ(result->weak_from_this().lock(), result);
}

TEST_F(RecordedFixture, MoveConstructorTakesEverythingAndLeavesSourceEmpty) {
    // Saved first, since the move leaves the source's data 0 x 0.
    const Tensor::Matrix values = result->data;
    const Tensor moved(std::move(*result));

    EXPECT_TRUE(same_matrix(moved.data, values));
    EXPECT_TRUE(same_matrix(moved.grad(), Tensor::Matrix::Constant(2, 2, 0.5)));
    EXPECT_TRUE(has_parents(moved, {parent.get()}));
    EXPECT_STREQ(op_name(moved.op), "*_scalar");
    EXPECT_EQ(moved.scalar, 2.5);
    EXPECT_TRUE(moved.weak_from_this().expired());

    EXPECT_TRUE(is_zeros(result->data, 0, 0));
    EXPECT_TRUE(is_zeros(result->grad(), 0, 0));
    EXPECT_TRUE(result->parents.empty());
    EXPECT_STREQ(op_name(result->op), "");
    // The source is still the same shared-owned object.
    EXPECT_EQ(result->weak_from_this().lock(), result);
}

// The target starts with 1 x 3 matrices, another parent and scalar 3, so each of these has to
// change to match the 2 x 2 source. Its own weak self handle has to stay, as assignment does not
// change who owns the object.
TEST_F(RecordedFixture, CopyAssignmentResizesCopiesAndReplacesParents) {
    // Recorded while other_parent is still set; from then on the target's parents keep that tensor
    // alive.
    auto target = std::make_shared<Tensor>(*other_parent * 3.0);
    target->data = counting_matrix(1, 3);
    target->grad() = counting_matrix(1, 3);
    const std::weak_ptr<Tensor> former_parent = other_parent;
    other_parent.reset();  // Now only target (and product) keep it.
    // product also lists the former parent, so it has to go too. The target is then the last
    // owner, and the expiry check below proves that the assignment released it.
    product.reset();

    *target = *result;

    EXPECT_TRUE(same_matrix(target->data, result->data));
    EXPECT_TRUE(same_matrix(target->grad(), result->grad()));
    EXPECT_TRUE(has_parents(*target, {parent.get()}));
    EXPECT_STREQ(op_name(target->op), "*_scalar");
    EXPECT_EQ(target->scalar, 2.5);
    EXPECT_EQ(target->weak_from_this().lock(), target);
    EXPECT_TRUE(former_parent.expired());
    // The source is unchanged.
    EXPECT_TRUE(has_parents(*result, {parent.get()}));
    EXPECT_STREQ(op_name(result->op), "*_scalar");
}

// Unlike move construction, which leaves the source 0 x 0, move assignment hands the target's old
// matrices to the source. The parents are not exchanged: the target's old ones are released and
// the source ends with none.
TEST_F(RecordedFixture, MoveAssignmentExchangesMatricesTakesParentsAndEmptiesSource) {
    const Tensor::Matrix former_target_data = counting_matrix(1, 3);
    // Differs from both the old data and the source's gradient of 0.5, so matrices that ended up
    // in the wrong member would be noticed.
    const Tensor::Matrix former_target_grad = Tensor::Matrix::Constant(1, 3, 7.0);
    auto target = std::make_shared<Tensor>(*other_parent * 3.0);
    target->data = former_target_data;
    target->grad() = former_target_grad;
    const std::weak_ptr<Tensor> former_parent = other_parent;
    other_parent.reset();
    product.reset();
    const Tensor::Matrix source_data = result->data;

    *target = std::move(*result);

    EXPECT_TRUE(same_matrix(target->data, source_data));
    EXPECT_TRUE(same_matrix(target->grad(), Tensor::Matrix::Constant(2, 2, 0.5)));
    EXPECT_TRUE(has_parents(*target, {parent.get()}));
    EXPECT_STREQ(op_name(target->op), "*_scalar");
    EXPECT_EQ(target->scalar, 2.5);
    EXPECT_EQ(target->weak_from_this().lock(), target);
    EXPECT_TRUE(former_parent.expired());

    // The source now holds the 1 x 3 matrices the target had before, gradient included.
    EXPECT_TRUE(same_matrix(result->data, former_target_data));
    EXPECT_TRUE(same_matrix(result->grad(), former_target_grad));
    EXPECT_TRUE(result->parents.empty());
    EXPECT_STREQ(op_name(result->op), "");
    EXPECT_EQ(result->weak_from_this().lock(), result);
}

// An assignment that cleared the target before reading the source would lose the parents and
// values here, since both are one object. The matrices are saved beforehand to have something
// independent to compare with.
TEST_F(RecordedFixture, SelfAssignmentChangesNothing) {
    const Tensor::Matrix data = product->data;
    const Tensor::Matrix grad = product->grad();
    Tensor& alias = *product;  // Through an alias, so the compiler does not flag the self-move.

    *product = alias;
    EXPECT_TRUE(same_matrix(product->data, data));
    EXPECT_TRUE(same_matrix(product->grad(), grad));
    EXPECT_TRUE(has_parents(*product, {parent.get(), other_parent.get()}));
    EXPECT_STREQ(op_name(product->op), "*");

    *product = std::move(alias);
    EXPECT_TRUE(same_matrix(product->data, data));
    EXPECT_TRUE(same_matrix(product->grad(), grad));
    EXPECT_TRUE(has_parents(*product, {parent.get(), other_parent.get()}));
    EXPECT_STREQ(op_name(product->op), "*");
}

TEST_F(RecordedFixture, DestroyingResultReleasesParentsNothingElseHolds) {
    // A weak pointer does not count as an owner, so it can observe the release without delaying
    // it. result does not matter here, as it lists only parent.
    const std::weak_ptr<Tensor> watched = other_parent;
    other_parent.reset();
    EXPECT_FALSE(watched.expired());
    product.reset();
    EXPECT_TRUE(watched.expired());
}

// Outside a shared_ptr there is no handle to give out, so asking for one throws instead of making
// a second owner for a stack object.
TEST(TensorRecord, PlainValueHasNoWeakSelfHandle) {
    const Tensor t(Rows{{1.0}});
    EXPECT_TRUE(t.weak_from_this().expired());
    EXPECT_THROW(t.shared_from_this(), std::bad_weak_ptr);
}

TEST(GetElement, ReadsRowMajorPositions) {
    const Tensor t(Rows{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    EXPECT_EQ(t.get_element(0, 0), 1.0);
    EXPECT_EQ(t.get_element(0, 2), 3.0);
    EXPECT_EQ(t.get_element(1, 0), 4.0);
    EXPECT_EQ(t.get_element(1, 2), 6.0);
}

// For a 2 x 3 matrix this covers -1 and one past the end in each direction, alone and together.
// Rows and columns have to be checked separately: (0, 3) has flat position 3, which lies inside
// the storage and would read element (1, 0).
TEST(GetElement, RejectsEveryIndexOutsideTheMatrix) {
    const Tensor t(Rows{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    const std::pair<std::int32_t, std::int32_t> outside[] = {{-1, 0}, {2, 0}, {0, -1}, {0, 3}, {-1, -1}, {2, 3}};
    for (const auto& [row, col] : outside) {
        EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { t.get_element(row, col); }, index_message))
            << "at (" << row << ", " << col << ")";
    }
}

// With zero rows and columns even (0, 0) is past the end.
TEST(GetElement, EmptyTensorHasNoElement) {
    const Tensor empty;
    EXPECT_TRUE(throws_exactly<std::out_of_range>([&] { empty.get_element(0, 0); }, index_message));
}

// The chains below exist only while recording is on, because each link is held through the parents
// of the next.
class TensorRelease : public RecordingSwitch {};

// The chain has a million links, each the sole owner of the one before. Destroying them by nested
// destructors would need stack frames for each link and could overflow the stack.
TEST_F(TensorRelease, LongChainIsReleasedWithoutRecursionOnTheCallStack) {
    auto leaf = shared_tensor({{2.0}});
    const std::weak_ptr<Tensor> watched_leaf = leaf;
    auto top = long_chain_from(leaf);
    // Watches the link just below the top, so both ends of the chain are seen to go.
    const std::weak_ptr<Tensor> watched_link = top->parents[0];
    // Only the chain holds the leaf from here on, hence it must still be alive until top is reset.
    leaf.reset();
    EXPECT_FALSE(watched_leaf.expired());
    top.reset();
    EXPECT_TRUE(watched_link.expired());
    EXPECT_TRUE(watched_leaf.expired());
}

// Here the release starts from the destructor of a stack object and not from the last shared
// handle, and it must cope with the same depth.
TEST_F(TensorRelease, LongChainHeldByPlainValueIsReleasedToo) {
    auto leaf = shared_tensor({{2.0}});
    const std::weak_ptr<Tensor> watched_leaf = leaf;
    {
        // The handle returned by long_chain_from is a temporary that ends with this statement; the
        // parents of plain_top then keep the whole chain alive.
        const Tensor plain_top = *long_chain_from(leaf) * 1.0;
        leaf.reset();
        EXPECT_FALSE(watched_leaf.expired());
    }
    EXPECT_TRUE(watched_leaf.expired());
}

// Native callers may assign, move or swap a tensor's public matrices; the
// blocks a tensor hands to the cache (core/machinery/) when it goes must still
// each be owned once. The cache itself is tested in tests/cpp/machinery/.

// 256 x 256 doubles: half a MiB per block, well inside the sizes that are cached.
constexpr Eigen::Index side = 256;

// The inner conversion evaluates Eigen's Constant expression, so the tensor is built from a real
// matrix.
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
    // A failed ASSERT leaves only this helper, not the test that called it. The expected values
    // are 1 + 2 = 3 for the sum and a gradient of 1 for each element of a.
    ASSERT_TRUE(same_matrix(sum->data, Tensor::Matrix::Constant(rows, cols, 3.0)));
    ASSERT_TRUE(same_matrix(a->grad(), Tensor::Matrix::Ones(rows, cols)));
}

// The product is elementwise, 1.5 * -4 = -6, so it also works for the non-square shape. Zero
// gradients show that what a block held before does not leak through, and repeating the round lets
// later tensors take blocks that earlier ones gave back.
void expect_fresh_results_are_exact(Eigen::Index rows, Eigen::Index cols) {
    for (int i = 0; i < 4; ++i) {
        auto a = constant_tensor(1.5, rows, cols);
        auto b = constant_tensor(-4.0, rows, cols);
        const Tensor product = *a * *b;
        ASSERT_TRUE(same_matrix(product.data, Tensor::Matrix::Constant(rows, cols, -6.0)));
        ASSERT_TRUE(is_zeros(product.grad(), rows, cols));
        ASSERT_TRUE(is_zeros(a->grad(), rows, cols));
    }
}

struct NativeAssignmentCase {
    std::string name;
    // Changes a tensor's matrices as a native caller may; whatever it returns
    // the caller keeps, and uses after the tensor is gone.
    std::function<Tensor::Matrix(Tensor&)> assign;
};

// RecordingSwitch already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NativeAssignmentAcrossCacheUse : public RecordingSwitch,
                                       public testing::WithParamInterface<NativeAssignmentCase> {};

// Each block must stay owned by exactly one matrix: the sanitizer job turns a
// double free, a use after free or a read of a cached block into a failure.
TEST_P(NativeAssignmentAcrossCacheUse, KeepsEveryBlockOwnedOnceAndEveryResultExact) {
    make_and_drop_results(side, side);  // leaves blocks of this size cached
    Tensor::Matrix kept_by_caller;
    {
        auto t = constant_tensor(7.0);  // its gradient is a cached block
        // The result is kept outside the block, so it outlives the tensor destroyed at the closing
        // brace.
        kept_by_caller = GetParam().assign(*t);
    }
    make_and_drop_results(side, side);
    // 128 x 512 has the same 65536 elements as 256 x 256, so blocks of equal size are asked for
    // under another shape.
    make_and_drop_results(side / 2, side * 2);
    expect_fresh_results_are_exact(side, side);
    expect_fresh_results_are_exact(side / 2, side * 2);

    // Written only after the later tensors have come and gone, so a block shared with the cache
    // would be touched here. Where the callback returned an empty matrix, this writes nothing and
    // the check holds trivially.
    kept_by_caller.setConstant(5.0);
    EXPECT_TRUE((kept_by_caller.array() == 5.0).all());
}

INSTANTIATE_TEST_SUITE_P(
    Assignments, NativeAssignmentAcrossCacheUse,
    testing::Values(
        NativeAssignmentCase{"CopyOfAnotherShape",
                             [](Tensor& t) {
                                 // The tensor is destroyed with a gradient of 15 elements beside
                                 // data of 65536, so its two blocks differ in size.
                                 t.grad() = counting_matrix(3, 5);
                                 return Tensor::Matrix();
                             }},
        NativeAssignmentCase{"CopyOfTheSameShape",
                             [](Tensor& t) {
                                 t.grad() = counting_matrix(side, side);
                                 return Tensor::Matrix();
                             }},
        // The caller's block goes into the tensor, the tensor's into the caller's matrix.
        NativeAssignmentCase{"MoveFromTheCaller",
                             [](Tensor& t) {
                                 Tensor::Matrix own = counting_matrix(side, side);
                                 t.grad() = std::move(own);
                                 return own;
                             }},
        NativeAssignmentCase{"MovedOutByTheCaller", [](Tensor& t) { return Tensor::Matrix(std::move(t.grad())); }},
        NativeAssignmentCase{"SwappedWithTheCaller",
                             [](Tensor& t) {
                                 // The tensor is left with 512 x 256 data and a 256 x 256
                                 // gradient, while the caller keeps the original data block.
                                 Tensor::Matrix own = counting_matrix(side * 2, side);
                                 t.data.swap(own);
                                 return own;
                             }},
        NativeAssignmentCase{"DataAndGradSwapped",
                             [](Tensor& t) {
                                 // Both blocks stay in the tensor but trade members, so where a
                                 // block came from no longer tells which member releases it.
                                 t.data.swap(t.grad());
                                 return Tensor::Matrix();
                             }},
        NativeAssignmentCase{"ResizedToEmpty",
                             [](Tensor& t) {
                                 // Leaves the tensor with no gradient elements while its data is
                                 // still full size.
                                 t.grad().resize(0, 0);
                                 return Tensor::Matrix();
                             }},
        // Same number of elements, so Eigen keeps the block under a new shape.
        NativeAssignmentCase{"ReshapedInPlace",
                             [](Tensor& t) {
                                 // 128 * 512 equals 256 * 256, so only the shape of the data
                                 // changes, and it no longer matches the gradient's.
                                 t.data.resize(side / 2, side * 2);
                                 return Tensor::Matrix();
                             }},
        NativeAssignmentCase{"MovedBetweenTensors",
                             [](Tensor& t) {
                                 Tensor other(counting_matrix(side, side));
                                 // Move assignment exchanges the matrices, so other now holds the
                                 // data t had before.
                                 t = std::move(other);
                                 // The caller takes that former data block out of other, which is
                                 // then destroyed at the end of the callback with only the old
                                 // gradient left to release.
                                 return Tensor::Matrix(std::move(other.data));
                             }}),
    [](const testing::TestParamInfo<NativeAssignmentCase>& info) { return info.param.name; });

}  // namespace
