#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/vector_loops.h"
#include "core/tensor.h"

// Rows of values as the nested-list constructor takes them.
using Rows = std::vector<std::vector<double>>;

using Handle = std::shared_ptr<Tensor>;

inline Handle shared_tensor(const Rows& rows) { return std::make_shared<Tensor>(rows); }

// A result given the shared owner that recording an operation on it needs.
inline Handle shared(Tensor&& t) { return std::make_shared<Tensor>(std::move(t)); }

// Recorded sum of a result.
inline Tensor total(Tensor&& t) { return shared(std::move(t))->sum(); }

// A chain of a million recorded links from `leaf`, each scaling the one
// before by 1, so the leaf's gradient stays 1.
inline Handle long_chain_from(const Handle& leaf) {
    Handle link = leaf;
    for (int i = 0; i < 1'000'000; ++i) {
        link = shared(*link * 1.0);
    }
    return link;
}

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

// The switch is process-wide; every test of a fixture built on this one starts
// with recording on and leaves it on.
class RecordingSwitch : public testing::Test {
protected:
    void SetUp() override { grad_enabled_flag() = true; }
    void TearDown() override { grad_enabled_flag() = true; }
};

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Suites that hold for every operation: each test is written once, in the
// file named below, and each operation's cases stand in the test file of its
// source (elementwise_ops_test.cpp, matrix_ops_test.cpp), which instantiates
// the suite with them.

using BinaryOperation = std::function<Tensor(const Tensor&, const Tensor&)>;

// recording_test.cpp: what an operation records, on the operands left and right.
struct OperationCase {
    std::string name;
    BinaryOperation apply;
    std::string tag;
    bool uses_right_operand;
    double scalar;
};

class RecordedOperation : public RecordingSwitch, public testing::WithParamInterface<OperationCase> {
protected:
    const Rows left = {{1.0, 2.0}, {3.0, 4.0}};
    const Rows right = {{5.0, 6.0}, {7.0, 8.0}};
};

// backward_test.cpp: a backward pass from build(a, b) gives a and b these gradients.
struct RuleCase {
    std::string name;
    Rows a;
    Rows b;
    BinaryOperation build;
    Rows expected_a_grad;
    Rows expected_b_grad;
};

class GradientRule : public RecordingSwitch, public testing::WithParamInterface<RuleCase> {};

// backward_test.cpp: a pass from build(a, b) refuses once a's matrices have
// been replaced by others of rows x cols.
struct ReshapedParentCase {
    std::string name;
    BinaryOperation build;
    Eigen::Index rows;
    Eigen::Index cols;
};

class ReshapedAfterRecording : public RecordingSwitch, public testing::WithParamInterface<ReshapedParentCase> {};

// The three reshapes that an operation bound to its operands' shapes must refuse.
inline std::vector<ReshapedParentCase> every_reshape(const std::string& name, const BinaryOperation& build) {
    return {{name + "Smaller", build, 1, 1}, {name + "Larger", build, 3, 3}, {name + "SameSizeOtherShape", build, 1, 4}};
}

// gradient_contributions_test.cpp: values and gradients are the same bits on
// either vector width, for the result of build(a, b, m), where a and b have
// one shape and m that of b's transpose.
struct GraphCase {
    std::string name;
    std::function<Handle(const Handle& a, const Handle& b, const Handle& m)> build;
};

inline void PrintTo(const GraphCase& c, std::ostream* out) { *out << c.name; }

struct Shape {
    Eigen::Index rows;
    Eigen::Index cols;
};

// Shapes around the vector widths and tails, and one large enough to be shared over threads.
inline const Shape vector_width_shapes[] = {{1, 1}, {3, 5}, {7, 9}, {130, 131}};

using WidthCase = std::tuple<GraphCase, Shape>;

inline std::string width_case_name(const testing::TestParamInfo<WidthCase>& info) {
    const auto& [c, shape] = info.param;
    return c.name + "_" + std::to_string(shape.rows) + "x" + std::to_string(shape.cols);
}

class BothVectorWidths : public testing::TestWithParam<WidthCase> {
protected:
    void SetUp() override { grad_enabled_flag() = true; }
    void TearDown() override { use_baseline_vector_loops(false); }
};

// gradient_contributions_test.cpp: a first contribution of -0 to minus_one's
// gradient, from the result of build(minus_one, zero), is written as +0.
struct SignedZeroCase {
    std::string name;
    std::function<Handle(const Handle& minus_one, const Handle& zero)> build;
};

inline void PrintTo(const SignedZeroCase& c, std::ostream* out) { *out << c.name; }

class FirstContribution : public testing::TestWithParam<SignedZeroCase> {};
