#include <stdexcept>
#include <utility>

#include "eval/evaluator.h"
#include "eval/messages.h"
#include "python_boundary/lock_releasing_call.h"

namespace py = pybind11;

namespace {

py::object to_python(const VariableValue& value) {
    struct Converter {
        py::object operator()(std::int32_t v) const { return py::int_(v); }
        py::object operator()(double v) const { return py::float_(v); }
        py::object operator()(const std::string& v) const { return py::str(v); }
        py::object operator()(bool v) const { return py::bool_(v); }
        py::object operator()(const py::object& v) const { return v; }
    };
    return std::visit(Converter{}, value);
}

// Each release may run Python code (a __del__).
void release_values(std::vector<Scope>& released) {
    for (Scope& scope : released) {
        for (auto& binding : scope) {
            if (auto* object = std::get_if<py::object>(&binding.second)) {
                release_reference(object->release().ptr());
            }
        }
    }
    released.clear();
}

// The queue of the outermost release running on this thread, if any.
thread_local std::vector<std::vector<Scope>>* pending_releases = nullptr;

}  // namespace

void release_scopes(std::vector<Scope>&& released) {
    if (pending_releases != nullptr) {
        pending_releases->push_back(std::move(released));
        return;
    }
    std::vector<std::vector<Scope>> queue;
    queue.push_back(std::move(released));
    pending_releases = &queue;
    while (!queue.empty()) {
        // Taken out first: releasing it may queue more.
        std::vector<Scope> next = std::move(queue.back());
        queue.pop_back();
        release_values(next);
    }
    pending_releases = nullptr;
}

Evaluator::Evaluator() : scopes(1) {}

Evaluator::Evaluator(const Evaluator& other) = default;

Evaluator::Evaluator(Evaluator&& other) noexcept : scopes(std::move(other.scopes)) { other.scopes.clear(); }

// The replaced values are released only after the evaluator holds its new state.
Evaluator& Evaluator::operator=(const Evaluator& other) {
    if (this != &other) {
        release_scopes(std::exchange(scopes, other.scopes));
    }
    return *this;
}

Evaluator& Evaluator::operator=(Evaluator&& other) noexcept {
    if (this != &other) {
        release_scopes(std::exchange(scopes, std::move(other.scopes)));
        other.scopes.clear();
    }
    return *this;
}

// Stored values are released only after the evaluator is consistent again:
// releasing one can run Python code (a __del__) that calls back into it.
Evaluator::~Evaluator() { release_scopes(std::move(scopes)); }

void Evaluator::enter_scope() { scopes.emplace_back(); }

void Evaluator::exit_scope() {
    if (scopes.size() <= 1) {
        throw std::runtime_error(message::exit_global_scope);
    }
    std::vector<Scope> released(1);
    released.front() = std::move(scopes.back());
    scopes.pop_back();
    release_scopes(std::move(released));
}

void Evaluator::assign_variable(const std::string& name, const py::object& value) {
    if (scopes.empty()) {
        return;
    }
    VariableValue& slot = scopes.back()[name];
    if (auto* stored = std::get_if<py::object>(&slot)) {
        release_reference(std::exchange(*stored, value).release().ptr());
    } else {
        slot = value;
    }
}

py::object Evaluator::get_variable(const std::string& name) {
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
        auto found = scope->find(name);
        if (found != scope->end()) {
            return to_python(found->second);
        }
    }
    throw std::runtime_error(message::undefined_variable(name));
}
