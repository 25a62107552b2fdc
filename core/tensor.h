#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "core/machinery/row_major_matrix.h"
#include "core/op_tag.h"
#include "core/parent_list.h"
#include "core/slice.h"

// The module is compiled with hidden visibility; the public classes and the
// recording switch are exported on purpose so native callers in the same
// process can use them.
#define TARNEX_API __attribute__((visibility("default")))

// A dense 2-D double matrix with its gradient and the record of the operation
// that produced it. Tensors that take part in a recorded operation must be
// owned by a std::shared_ptr, because recording stores owning handles to the
// operands.
//
// The gradient is made, as zeros of the values' shape, the first time
// something asks for it (a backward pass that reaches the tensor); until then
// it reads as zeros and costs nothing, so forward-only work holds values alone.
// A backward pass makes every block it will write before any rule runs, but
// leaves a block unwritten while the gradient is one value everywhere (zeros,
// the seed's ones, what `sum` hands back): the first contribution then writes
// the block instead of adding to it, and a block still uniform when the pass
// ends is written only when something reads it.
class TARNEX_API Tensor : public std::enable_shared_from_this<Tensor> {
public:
    using Matrix = RowMajorMatrix;

    Matrix data;
    ParentList parents;
    OpTag op = OpTag::none;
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

    // The gradient, made as zeros of data's shape on first use.
    Matrix& grad();
    const Matrix& grad() const;
    // The gradient if it was made, else nullptr: it then reads as zeros.
    const Matrix* grad_if_made() const;

    // For the backward pass and its rules (core/backward.cpp,
    // core/gradient_rules.h). make_grad_block makes an unmade gradient's block,
    // unwritten and reading as zeros. While grad_is_uniform(), the block holds
    // no values and the gradient reads as grad_uniform_value() everywhere.
    void make_grad_block();
    bool grad_is_uniform() const { return grad_state_ == GradState::uniform; }
    double grad_uniform_value() const { return grad_value_; }
    // The block, whatever its state; writing it is the caller's to record.
    Matrix& grad_block() { return grad_; }
    const Matrix& grad_block() const { return grad_; }
    void set_grad_uniform(double value);
    void set_grad_written() { grad_state_ = GradState::written; }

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

private:
    // Appends the tensors that `start` was computed from, each once, every one
    // after its parents and `start` last.
    static void backward_order(Tensor& start, std::vector<Tensor*>& order);

    enum class GradState : std::uint8_t { unmade, uniform, written };

    // Writes a uniform gradient's block, which changes nothing it reads as.
    void write_uniform_grad() const;

    // Mutable: making the gradient does not change what it reads as.
    mutable Matrix grad_;
    mutable GradState grad_state_ = GradState::unmade;
    double grad_value_ = 0.0;
    // The number of the last backward pass that reached this tensor.
    std::uint64_t reached_by_pass_ = 0;
};

// Process-wide gradient-recording switch, on from the start. Plain bool: every
// reader and writer runs under the interpreter lock.
TARNEX_API bool& grad_enabled_flag();
