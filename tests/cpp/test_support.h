#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/tensor.h"

// Rows of values as the nested-list constructor takes them.
using Rows = std::vector<std::vector<double>>;

inline std::shared_ptr<Tensor> shared_tensor(const Rows& rows) { return std::make_shared<Tensor>(rows); }

// Row-major matrix with the values 0, 1, 2, ... so every element tells its position.
inline Tensor::Matrix counting_matrix(Eigen::Index rows, Eigen::Index cols) {
    Tensor::Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        m.data()[i] = static_cast<double>(i);
    }
    return m;
}

inline Tensor::Matrix matrix_of(const Rows& rows) { return Tensor(rows).data; }

// Compares shape first, so a wrong shape is reported instead of being read out of bounds.
template <typename Actual, typename Expected>
testing::AssertionResult same_matrix(const Actual& actual, const Expected& expected) {
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
        return testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols() << ", expected "
                                           << expected.rows() << "x" << expected.cols();
    }
    if (!(actual.array() == expected.array()).all()) {
        return testing::AssertionFailure() << "values\n" << actual << "\nexpected\n" << expected;
    }
    return testing::AssertionSuccess();
}

inline testing::AssertionResult is_zeros(const Tensor::Matrix& m, Eigen::Index rows, Eigen::Index cols) {
    return same_matrix(m, Tensor::Matrix::Zero(rows, cols));
}

// The exact exception type (not a subclass) and its exact message.
template <typename Exception, typename Call>
testing::AssertionResult throws_exactly(Call&& call, const std::string& message) {
    try {
        std::forward<Call>(call)();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(Exception)) {
            return testing::AssertionFailure() << "threw " << typeid(e).name() << " (" << e.what() << ")";
        }
        if (e.what() != message) {
            return testing::AssertionFailure() << "message \"" << e.what() << "\", expected \"" << message << "\"";
        }
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "nothing was thrown";
}

// Whether parents holds exactly these tensors (the very objects, in this order).
inline testing::AssertionResult has_parents(const Tensor& t, std::initializer_list<const Tensor*> expected) {
    if (t.parents.size() != expected.size()) {
        return testing::AssertionFailure() << t.parents.size() << " parents, expected " << expected.size();
    }
    std::size_t i = 0;
    for (const Tensor* parent : expected) {
        if (t.parents[i].get() != parent) {
            return testing::AssertionFailure() << "parent " << i << " is another tensor";
        }
        ++i;
    }
    return testing::AssertionSuccess();
}

inline testing::AssertionResult is_unrecorded(const Tensor& t) {
    if (!t.parents.empty() || t.op != OpTag::none || t.scalar != 0.0) {
        return testing::AssertionFailure() << t.parents.size() << " parents, op \"" << op_name(t.op) << "\", scalar "
                                           << t.scalar;
    }
    return testing::AssertionSuccess();
}
