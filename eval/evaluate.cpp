/*
 * Applies a binary operator, named by its symbol, to two Python values. Each operand is first
 * sorted into broad kinds; the branches in evaluate are then tried in a fixed order, arrays before
 * tensors, then numbers, then strings, and the first match decides. Pairs with an array go back
 * through Python method calls, while the rest are computed natively. An unknown symbol and a pair
 * that fits no branch end in the same error.
 */
#include <memory>
#include <stdexcept>

#include "core/tensor.h"
#include "eval/evaluator.h"
#include "eval/messages.h"
#include "python_boundary/binary_operators.h"
#include "python_boundary/lock_releasing_call.h"
#include "python_boundary/numpy_api.h"

namespace py = pybind11;

namespace {

using Operator = BinaryOperator;

// Only the exact one-character symbols are operators.
const BinaryOperatorRow* recognise(const std::string& symbol) {
    for (const BinaryOperatorRow& row : binary_operators) {
        if (symbol.size() == 1 && symbol[0] == row.symbol) {
            return &row;
        }
    }
    return nullptr;
}

// The flags are tested independently and all stay false for a value such as None, which then
// matches no branch.
struct Kind {
    bool tensor;
    bool array;
    bool floating;
    bool integer;
    bool string;
    bool number() const { return floating || integer; }
};

Kind classify(const py::object& value) {
    PyObject* p = value.ptr();
    // Python's bool is a subclass of int, so True counts as an integer and True + True gives 2.
    return Kind{py::isinstance<Tensor>(value), is_ndarray(p), PyFloat_Check(p) != 0,
                PyLong_Check(p) != 0, PyUnicode_Check(p) != 0};
}

// NumPy's operators may give the interpreter lock away.
py::object call_method(const py::object& self, const std::string& method, const py::object& argument) {
    PyObject* target = self.ptr();
    PyObject* operand = argument.ptr();
    const char* name = method.c_str();
    // The format "O" would spread a tuple into separate arguments; the operands that get here are
    // arrays, tensors or numbers, so each arrives as one argument.
    PyObject* result = call_releasing_lock([target, operand, name] { return PyObject_CallMethod(target, name, "O", operand); });
    if (result == nullptr) {
        throw py::error_already_set();
    }
    // The call returned a new reference, so it is taken over without another increment, which
    // would leak it.
    return py::reinterpret_steal<py::object>(result);
}

std::string type_name(const py::object& value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

double apply_operator(Operator op, double a, double b) {
    switch (op) {
        case Operator::add: return a + b;
        case Operator::sub: return a - b;
        case Operator::mul: return a * b;
        case Operator::div: return a / b;
        case Operator::count: break;
    }
    throw std::logic_error("unreachable");
}

// 32-bit two's-complement result, computed in unsigned arithmetic so that
// wraparound is defined instead of signed overflow.
std::int32_t apply_wrapping_operator(Operator op, std::int32_t a, std::int32_t b) {
    const auto ua = static_cast<std::uint32_t>(a);
    const auto ub = static_cast<std::uint32_t>(b);
    std::uint32_t result = 0;
    switch (op) {
        case Operator::add: result = ua + ub; break;
        case Operator::sub: result = ua - ub; break;
        case Operator::mul: result = ua * ub; break;
        case Operator::div:
        case Operator::count: throw std::logic_error("integer division yields a float");
    }
    // For example, 2147483647 + 1 is 2147483648 unsigned and reads back as -2147483648.
    return static_cast<std::int32_t>(result);
}

}  // namespace

// The setting goes through the reference from grad_enabled_flag, not into a member, so copying or
// moving an evaluator does not carry it along.
void Evaluator::set_grad_enabled(bool enabled) { grad_enabled_flag() = enabled; }

py::object Evaluator::evaluate(const std::string& symbol, const py::object& a, const py::object& b) {
    const Kind ka = classify(a);
    const Kind kb = classify(b);
    if (const BinaryOperatorRow* row = recognise(symbol)) {
        const Operator op = row->op;
        if ((ka.array && kb.tensor) || (ka.tensor && kb.array) || (ka.array && kb.number())) {
            return call_method(a, row->method, b);
        }
        // A number on the left has no array method to call, so the array becomes the target and
        // the number its argument.
        if (ka.number() && kb.array) {
            return call_method(b, row->reflected_method, a);
        }
        if (ka.tensor && kb.tensor) {
            const Tensor& left = a.cast<const Tensor&>();
            const Tensor& right = b.cast<const Tensor&>();
            return py::cast(std::make_shared<Tensor>((left.*row->on_tensors)(right)));
        }
        // Of the four operators only mul pairs a tensor with a plain number; tensor + 2 falls
        // through to the error.
        if (op == Operator::mul && ka.tensor && kb.number()) {
            return py::cast(std::make_shared<Tensor>(a.cast<const Tensor&>() * b.cast<double>()));
        }
        if (op == Operator::mul && ka.number() && kb.tensor) {
            const double factor = a.cast<double>();
            return py::cast(std::make_shared<Tensor>(b.cast<const Tensor&>() * factor));
        }
        // One float is enough to make the result a float: 1 + 2.5 casts both sides to double and
        // gives 3.5.
        if (ka.number() && kb.number() && (ka.floating || kb.floating)) {
            const double x = a.cast<double>();
            const double y = b.cast<double>();
            return py::float_(apply_operator(op, x, y));
        }
        if (ka.integer && kb.integer) {
            // An operand outside 32 bits makes the cast throw; only results wrap around.
            const auto x = a.cast<std::int32_t>();
            const auto y = b.cast<std::int32_t>();
            // Division leaves before apply_wrapping_operator, which throws for it. Doubles hold
            // every 32-bit integer exactly, so 7 / 2 gives 3.5.
            if (op == Operator::div) {
                return py::float_(static_cast<double>(x) / static_cast<double>(y));
            }
            return py::int_(apply_wrapping_operator(op, x, y));
        }
        if (op == Operator::add && ka.string && kb.string) {
            const auto right = b.cast<std::string>();
            const auto left = a.cast<std::string>();
            return py::str(left + right);
        }
    }
    throw std::runtime_error(message::unsupported_operands(symbol, type_name(a), type_name(b)));
}

py::object Evaluator::matmul(const py::object& a, const py::object& b) {
    if (!py::isinstance<Tensor>(a) || !py::isinstance<Tensor>(b)) {
        throw std::runtime_error(message::matmul_needs_tensors);
    }
    return py::cast(std::make_shared<Tensor>(a.cast<const Tensor&>().matmul(b.cast<const Tensor&>())));
}
