#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core/slice.h"

// The walks a selection takes (core/slice.cpp); selecting with them is tested
// with the slice operation in matrix_ops_test.cpp.

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Walks between far-apart int64 bounds take more indices than int64 can count.
TEST(SliceWalk, LengthOfOverlongWalkSaturates) {
    EXPECT_EQ(walk_length({0, int64_min, -1}), int64_max);
    EXPECT_EQ(walk_length({int64_min, int64_max, 1}), int64_max);
    EXPECT_EQ(walk_length({int64_max, int64_min, -2}), int64_max);
    EXPECT_EQ(walk_length({int64_min, int64_max, int64_max}), 3);
    EXPECT_EQ(walk_length({0, int64_max, 1}), int64_max);
    EXPECT_EQ(walk_length({2, -1, -1}), 3);
}

}  // namespace
