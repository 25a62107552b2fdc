#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/matrix_cache.h"
#include "core/machinery/matrix_storage.h"

namespace {

// Releases a block of rows x cols holding `value` and returns where its
// storage was; the cache keeps it. The shapes below are this file's own, so no
// other test leaves a block of their size behind.
const double* release(Eigen::Index rows, Eigen::Index cols, double value) {
    RowMajorMatrix block(rows, cols);
    block.setConstant(value);
    const double* storage = block.data();
    cache_released_matrix(block);
    EXPECT_EQ(block.size(), 0) << "not cached";
    return storage;
}

TEST(MatrixStorage, UnwrittenMatrixReusesAReleasedBlockUnderANewShape) {
    const double* storage = release(251, 263, 7.0);
    const RowMajorMatrix reused = unwritten_matrix(263, 251);
    EXPECT_EQ(reused.data(), storage);
    EXPECT_EQ(reused.rows(), 263);
    EXPECT_EQ(reused.cols(), 251);
}

// Both are cleared over threads, in pieces that end unevenly.
TEST(MatrixStorage, ZeroMatrixClearsWhatAReusedBlockHeld) {
    const std::pair<Eigen::Index, Eigen::Index> shapes[] = {{130, 131}, {443, 449}};
    for (const auto& [rows, cols] : shapes) {
        const double* dirty = release(rows, cols, 7.0);
        const RowMajorMatrix zeros = zero_matrix(cols, rows);
        EXPECT_EQ(zeros.data(), dirty) << rows << " x " << cols;
        EXPECT_TRUE((zeros.array() == 0.0).all()) << rows << " x " << cols;
    }
}

TEST(MatrixStorage, CopiedMatrixHoldsTheValuesInRowMajorOrder) {
    const std::pair<Eigen::Index, Eigen::Index> shapes[] = {{0, 3}, {3, 5}, {300, 301}};
    for (const auto& [rows, cols] : shapes) {
        std::vector<double> values(static_cast<std::size_t>(rows * cols));
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<double>(i);
        }
        const RowMajorMatrix copy = copied_matrix(values.data(), rows, cols);
        ASSERT_EQ(copy.rows(), rows);
        ASSERT_EQ(copy.cols(), cols);
        EXPECT_TRUE(std::equal(values.begin(), values.end(), copy.data())) << rows << " x " << cols;
    }
}

// Shapes with a last strip of rows cut short, and one large enough to be shared over threads.
TEST(MatrixStorage, CopiedMatrixFromColumnMajorHoldsTheSameElements) {
    const std::pair<Eigen::Index, Eigen::Index> shapes[] = {{0, 3}, {1, 5}, {13, 3}, {301, 300}};
    for (const auto& [rows, cols] : shapes) {
        Eigen::MatrixXd column_major(rows, cols);
        for (Eigen::Index i = 0; i < column_major.size(); ++i) {
            column_major.data()[i] = static_cast<double>(i);
        }
        const RowMajorMatrix copy = copied_matrix_from_column_major(column_major.data(), rows, cols);
        ASSERT_EQ(copy.rows(), rows);
        ASSERT_EQ(copy.cols(), cols);
        EXPECT_TRUE(copy == column_major) << rows << " x " << cols;
    }
}

}  // namespace
