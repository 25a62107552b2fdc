#pragma once

#include <Eigen/Dense>

#include "tensor.h"

// A rows x cols matrix whose values are not yet written: a cached block of
// that size when there is one (matrix_cache.h), else a new one. Large blocks ask the
// kernel for huge pages first, as NumPy does for its own arrays: with the
// default "madvise" transparent-huge-page policy, first touching a block of
// megabytes page by page otherwise costs more than computing its values.
Tensor::Matrix unwritten_matrix(Eigen::Index rows, Eigen::Index cols);

// A rows x cols matrix of zeros, allocated like unwritten_matrix.
Tensor::Matrix zero_matrix(Eigen::Index rows, Eigen::Index cols);
