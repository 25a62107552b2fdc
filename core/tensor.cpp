/*
 * Builds, copies, moves and destroys tensors and makes their gradients on demand. While a gradient
 * is uniform, grad_value_ stands for every element and the block's contents do not count; once
 * written, the block itself counts. grad() ends in the written state from any other, and
 * set_grad_uniform() goes back to uniform.
 */
#include "core/tensor.h"

#include <stdexcept>
#include <vector>
#include <utility>

#include "core/machinery/matrix_cache.h"
#include "core/machinery/matrix_storage.h"
#include "core/machinery/parallel_ranges.h"
#include "core/machinery/vector_loops.h"
#include "core/messages.h"

namespace {

// Releases parent handles without recursion: a long chain of recorded results
// would otherwise destroy each link from inside the previous destructor and
// exhaust the call stack.
void release_parents(ParentList&& released) {
    // Usually no parent dies with this tensor, or none that has parents of its own.
    bool chain = false;
    for (const auto& handle : released) {
        chain = chain || (handle && handle.use_count() == 1 && !handle->parents.empty());
    }
    if (!chain) {
        released.clear();
        return;
    }
    std::vector<std::shared_ptr<Tensor>> pending(released.begin(), released.end());
    // The vector holds copies, so the list must let go first; otherwise no count below could fall
    // to 1.
    released.clear();
    while (!pending.empty()) {
        std::shared_ptr<Tensor> handle = std::move(pending.back());
        pending.pop_back();
        // A tensor still held elsewhere keeps its parents. The operand of a * a is queued twice:
        // the first pop sees a count of 2 and just drops its handle, the second sees 1.
        if (handle && handle.use_count() == 1) {
            for (auto& parent : handle->parents) {
                pending.push_back(std::move(parent));
            }
            // Moved-from slots still count until this; the handle then dies with no parents to
            // recurse into.
            handle->parents.clear();
        }
    }
}

}  // namespace

Tensor::Tensor() = default;

Tensor::Tensor(const std::vector<std::vector<double>>& rows) {
    if (rows.empty() || rows.front().empty()) {
        return;
    }
    const auto n_rows = static_cast<Eigen::Index>(rows.size());
    const auto n_cols = static_cast<Eigen::Index>(rows.front().size());
    data = unwritten_matrix(n_rows, n_cols);
    for (Eigen::Index r = 0; r < n_rows; ++r) {
        const auto& row = rows[static_cast<std::size_t>(r)];
        // Checked before the map below, which reads n_cols values whatever the row's length: {{1,
        // 2}, {3}} throws at r = 1.
        if (static_cast<Eigen::Index>(row.size()) != n_cols) {
            throw std::runtime_error(message::ragged_rows);
        }
        data.row(r) = Eigen::Map<const Eigen::RowVectorXd>(row.data(), n_cols);
    }
}

Tensor::Tensor(const Eigen::MatrixXd& m) : data(m) {}

Tensor::Tensor(Matrix&& values) : data(std::move(values)) {}

Tensor::Tensor(const Tensor& other) = default;

Tensor::Tensor(Tensor&& other) noexcept
    : std::enable_shared_from_this<Tensor>(),
      data(std::move(other.data)),
      parents(std::move(other.parents)),
      op(std::exchange(other.op, OpTag::none)),
      scalar(other.scalar),
      selected_rows(other.selected_rows),
      selected_cols(other.selected_cols),
      grad_(std::move(other.grad_)),
      grad_state_(std::exchange(other.grad_state_, GradState::unmade)),
      grad_value_(other.grad_value_) {}

Tensor& Tensor::operator=(const Tensor& other) {
    if (this == &other) {
        return *this;
    }
    data = other.data;
    grad_ = other.grad_;
    grad_state_ = other.grad_state_;
    grad_value_ = other.grad_value_;
    release_parents(std::exchange(parents, other.parents));
    op = other.op;
    scalar = other.scalar;
    selected_rows = other.selected_rows;
    selected_cols = other.selected_cols;
    return *this;
}

// Matrices are exchanged, so the source afterwards holds this tensor's former values.
Tensor& Tensor::operator=(Tensor&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    data.swap(other.data);
    grad_.swap(other.grad_);
    std::swap(grad_state_, other.grad_state_);
    std::swap(grad_value_, other.grad_value_);
    // Unlike the matrices, this tensor's former parents are not handed to other, which ends up
    // with none.
    release_parents(std::exchange(parents, std::move(other.parents)));
    op = std::exchange(other.op, OpTag::none);
    scalar = other.scalar;
    selected_rows = other.selected_rows;
    selected_cols = other.selected_cols;
    return *this;
}

Tensor::~Tensor() {
    release_parents(std::move(parents));
    cache_released_matrix(data);
    cache_released_matrix(grad_);
}

const Tensor::Matrix& Tensor::grad() const {
    if (grad_state_ == GradState::unmade) {
        grad_ = zero_matrix(data.rows(), data.cols());
        grad_state_ = GradState::written;
    }
    write_uniform_grad();
    return grad_;
}

Tensor::Matrix& Tensor::grad() { return const_cast<Matrix&>(std::as_const(*this).grad()); }

const Tensor::Matrix* Tensor::grad_if_made() const {
    write_uniform_grad();
    return grad_state_ == GradState::unmade ? nullptr : &grad_;
}

void Tensor::make_grad_block() {
    if (grad_state_ == GradState::unmade) {
        grad_ = unwritten_matrix(data.rows(), data.cols());
        // The new block holds no meaningful values yet, so the state has to say zero for it.
        set_grad_uniform(0.0);
    }
}

// The block must exist already: write_uniform_grad() fills grad_.size() elements, which is 0 for
// an unmade gradient.
void Tensor::set_grad_uniform(double value) {
    grad_state_ = GradState::uniform;
    grad_value_ = value;
}

void Tensor::write_uniform_grad() const {
    if (grad_state_ != GradState::uniform) {
        return;
    }
    // Returns only when all ranges are filled, so the state may change right after. A 200 x 100
    // gradient, 20000 elements, is above the threshold of 16384 and is shared; 100 x 100 is filled
    // in one call.
    for_each_range(grad_.size(), [this](std::int64_t begin, std::int64_t end) {
        fill(grad_value_, grad_.data() + begin, end - begin);
    });
    grad_state_ = GradState::written;
}

double Tensor::get_element(std::int32_t row, std::int32_t col) const {
    const std::int64_t r = row;
    const std::int64_t c = col;
    // In a 2 x 3 tensor (1, 2) is the last valid pair and (2, 0) throws; negative indices throw
    // too instead of counting from the end.
    if (r < 0 || r >= data.rows() || c < 0 || c >= data.cols()) {
        throw std::out_of_range(message::index_out_of_range);
    }
    return data(r, c);
}
