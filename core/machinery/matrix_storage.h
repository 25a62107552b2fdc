#pragma once

#include <Eigen/Dense>

#include "core/machinery/row_major_matrix.h"

// A rows x cols matrix whose values are not yet written: a cached block of
// that size when there is one (core/machinery/matrix_cache.h), else a new one.
// Large blocks ask the kernel for huge pages first, as NumPy does for its own
// arrays: with the default "madvise" transparent-huge-page policy, first
// touching a block of megabytes page by page otherwise costs more than
// computing its values.
RowMajorMatrix unwritten_matrix(Eigen::Index rows, Eigen::Index cols);

// A rows x cols matrix of zeros, allocated like unwritten_matrix. Zeroing a
// product's gradient costs as much as an elementwise result, so it is shared
// over threads too.
RowMajorMatrix zero_matrix(Eigen::Index rows, Eigen::Index cols);

// A rows x cols matrix holding a copy of `values`, rows x cols doubles in
// row-major order, allocated like unwritten_matrix; large copies are shared
// over threads.
RowMajorMatrix copied_matrix(const double* values, Eigen::Index rows, Eigen::Index cols);

// The same from values stored column by column (a transposed or Fortran-ordered
// block): element (r, c) is values[c * rows + r].
RowMajorMatrix copied_matrix_from_column_major(const double* values, Eigen::Index rows, Eigen::Index cols);
