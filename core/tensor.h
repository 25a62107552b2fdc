#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/machinery/row_major_matrix.h"
#include "core/slice.h"

// The module is compiled with hidden visibility; the public classes and the
// recording switch are exported on purpose so native callers in the same
// process can use them.
#define TARNEX_API __attribute__((visibility("default")))

// A dense 2-D double matrix with its gradient and the record of the operation
// that produced it. Tensors that take part in a recorded operation must be
// owned by a std::shared_ptr, because recording stores owning handles to the
// operands.
class TARNEX_API Tensor : public std::enable_shared_from_this<Tensor> {
public:
    using Matrix = RowMajorMatrix;

    Matrix data;
    Matrix grad;
    std::vector<std::shared_ptr<Tensor>> parents;
    std::string op;
    double scalar = 0.0;
    // Rows and columns taken by a "get_row" or "slice" result, so that its
    // gradient can be scattered back into the parent.
    Slice selected_rows{0, 0, 1};
    Slice selected_cols{0, 0, 1};

    Tensor();
    explicit Tensor(const std::vector<std::vector<double>>& rows);
    explicit Tensor(const Eigen::MatrixXd& m);
    // Takes row-major values over without a storage-order conversion.
    explicit Tensor(Matrix&& values);

    Tensor(const Tensor& other);
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(const Tensor& other);
    Tensor& operator=(Tensor&& other) noexcept;
    ~Tensor();

    double get_element(std::int32_t row, std::int32_t col) const;

    Tensor operator+(const Tensor& other) const;
    Tensor operator-(const Tensor& other) const;
    Tensor operator*(const Tensor& other) const;
    Tensor operator/(const Tensor& other) const;
    Tensor operator*(double x) const;

    Tensor matmul(const Tensor& other) const;
    Tensor sum() const;
    Tensor get_row(std::int32_t row) const;
    Tensor slice(Slice rows, Slice cols) const;

    void backward();
};

// Process-wide gradient-recording switch, on from the start. Plain bool: every
// reader and writer runs under the interpreter lock.
TARNEX_API bool& grad_enabled_flag();
