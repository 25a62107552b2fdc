#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/tensor.h"
#include "python_boundary/initialised_casters.h"

// Only the last alternative is ever stored; the others are read back as the
// matching Python values.
using VariableValue = std::variant<std::int32_t, double, std::string, bool, pybind11::object>;
using Scope = std::unordered_map<std::string, VariableValue>;

// pybind11 types are hidden; the class is exported for native callers of this
// very module, who share its pybind11, so the visibility mismatch is intended.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

// Scoped variables over Python values and an operator dispatcher. Every member
// touches Python references, so callers must hold the interpreter lock.
class TARNEX_API Evaluator {
public:
    // Stack of scopes; element 0 is the global scope.
    std::vector<Scope> scopes;

    Evaluator();
    Evaluator(const Evaluator& other);
    Evaluator(Evaluator&& other) noexcept;
    Evaluator& operator=(const Evaluator& other);
    Evaluator& operator=(Evaluator&& other) noexcept;
    ~Evaluator();

    void enter_scope();
    void exit_scope();
    void assign_variable(const std::string& name, const pybind11::object& value);
    pybind11::object get_variable(const std::string& name);

    void set_grad_enabled(bool enabled);
    pybind11::object evaluate(const std::string& op, const pybind11::object& a, const pybind11::object& b);
    pybind11::object matmul(const pybind11::object& a, const pybind11::object& b);
};

#pragma GCC diagnostic pop

// Every file that converts an Evaluator includes this header, so all of them refuse an uninitialised one.
namespace pybind11::detail {
template <>
class type_caster<Evaluator> : public initialised_instance_caster<Evaluator> {};
}  // namespace pybind11::detail

// Releases the values of scopes taken out of an evaluator. A value may be an
// evaluator holding further evaluators: released inside one another, a long
// chain (or a ring the cycle collector breaks) would take one C stack frame
// per link. So while a release runs on a thread, scopes released by nested
// evaluators are queued and released by the outermost call, one after another.
void release_scopes(std::vector<Scope>&& released);
