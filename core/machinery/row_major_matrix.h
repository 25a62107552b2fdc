#pragma once

#include <Eigen/Dense>

// Dense doubles stored row by row: the matrices whose blocks are allocated,
// reused and multiplied here.
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
