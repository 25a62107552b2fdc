/*
 * Exercises the evaluator's stack of variable scopes: how a name is bound and found, when a scope
 * may be left and how long the stored Python objects live. An assignment goes to the innermost
 * scope and a lookup works outwards from there, so the tests enter and leave scopes around
 * assignments and compare the objects found by identity. Ownership is observed from outside,
 * through reference counts and weak references to objects made by fresh_object. Copies and moves
 * of a whole evaluator are checked on the two-level stack that TwoScopes prepares.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "eval/evaluator.h"
#include "tests/cpp/test_support.h"

namespace py = pybind11;

namespace {

const std::string global_scope_message = "Internal error: Cannot exit the global scope.";

// One interpreter for the whole binary: the evaluator holds Python objects, so
// every test needs it running and its lock held (the main thread holds it).
class PythonInterpreter : public testing::Environment {
public:
    // googletest calls this before it constructs the first fixture. TwoScopes depends on that,
    // because its members create Python objects during construction.
    void SetUp() override { interpreter_ = std::make_unique<py::scoped_interpreter>(); }
    // Ends the interpreter after the last test, when the evaluators and handles local to the tests
    // are gone; they must release their objects while Python still runs.
    void TearDown() override { interpreter_.reset(); }

private:
    std::unique_ptr<py::scoped_interpreter> interpreter_;
};

// Registering during static initialization puts the environment in place before the tests start.
// googletest owns the pointer and deletes it, so nothing here may; the variable only gives the
// call a place to run.
[[maybe_unused]] testing::Environment* const python_interpreter =
    testing::AddGlobalTestEnvironment(new PythonInterpreter);

testing::AssertionResult is_undefined(Evaluator& evaluator, const std::string& name) {
    return throws_exactly<std::runtime_error>([&] { evaluator.get_variable(name); }, "Undefined variable: " + name);
}

testing::AssertionResult refuses_exit(Evaluator& evaluator) {
    return throws_exactly<std::runtime_error>([&] { evaluator.exit_scope(); }, global_scope_message);
}

// A fresh object that nothing else refers to, so its reference count and
// weak reference show exactly what the evaluator holds.
// The class is made anew each time: a static handle would outlive the interpreter.
py::object fresh_object() {
    py::dict namespace_;
    // An instance of a plain Python class can be weakly referenced, unlike an int or a str, and in
    // CPython it is freed as soon as its last reference goes, without waiting for a garbage
    // collection.
    py::exec("class Probe:\n    pass\n", namespace_);
    return namespace_["Probe"]();
}

TEST(EvaluatorScopes, UnknownNameIsUndefinedWithItsName) {
    Evaluator evaluator;
    EXPECT_TRUE(is_undefined(evaluator, "x"));
    EXPECT_TRUE(is_undefined(evaluator, ""));
}

TEST(EvaluatorScopes, LookupReturnsTheVeryObjectStored) {
    Evaluator evaluator;
    py::list values;
    evaluator.assign_variable("x", values);
    // The list grows after it was bound, so a copy taken by assign_variable would still have
    // length 0.
    values.append(1);
    const py::object found = evaluator.get_variable("x");
    EXPECT_TRUE(found.is(values));
    EXPECT_EQ(py::len(found), 1u);
}

TEST(EvaluatorScopes, NamesAreComparedByteForByte) {
    Evaluator evaluator;
    const py::object lower = py::int_(1);
    const py::object upper = py::int_(2);
    const py::object empty = py::int_(3);
    evaluator.assign_variable("x", lower);
    evaluator.assign_variable("X", upper);
    evaluator.assign_variable("", empty);
    EXPECT_TRUE(evaluator.get_variable("x").is(lower));
    EXPECT_TRUE(evaluator.get_variable("X").is(upper));
    EXPECT_TRUE(evaluator.get_variable("").is(empty));
    // A trailing space makes a different name; nothing is trimmed.
    EXPECT_TRUE(is_undefined(evaluator, "x "));
}

TEST(EvaluatorScopes, InnerBindingShadowsOuterUntilItsScopeEnds) {
    Evaluator evaluator;
    const py::object outer = py::str("outer");
    const py::object inner = py::str("inner");
    evaluator.assign_variable("x", outer);
    evaluator.enter_scope();
    // Creates a second binding instead of overwriting the outer one, which is why the outer object
    // is back after the exit.
    evaluator.assign_variable("x", inner);
    EXPECT_TRUE(evaluator.get_variable("x").is(inner));
    evaluator.exit_scope();
    EXPECT_TRUE(evaluator.get_variable("x").is(outer));
}

TEST(EvaluatorScopes, NameBoundOnlyInsideIsUndefinedAfterExit) {
    Evaluator evaluator;
    evaluator.enter_scope();
    evaluator.assign_variable("local", py::none());
    // None is an ordinary value: a name bound to it is found and does not count as undefined.
    EXPECT_TRUE(evaluator.get_variable("local").is_none());
    evaluator.exit_scope();
    EXPECT_TRUE(is_undefined(evaluator, "local"));
}

TEST(EvaluatorScopes, GlobalNameIsVisibleFromEveryDepth) {
    Evaluator evaluator;
    const py::object value = fresh_object();
    evaluator.assign_variable("g", value);
    // A new evaluator already has its global scope, so the first enter_scope leads to depth 2.
    for (int depth = 2; depth <= 5; ++depth) {
        evaluator.enter_scope();
        EXPECT_TRUE(evaluator.get_variable("g").is(value)) << "at depth " << depth;
    }
}

TEST(EvaluatorScopes, GlobalScopeCannotBeExitedAndKeepsItsBindings) {
    Evaluator evaluator;
    const py::object value = fresh_object();
    evaluator.assign_variable("g", value);
    // The refused exit must leave the scope in place, or the lookup of g at the end would fail.
    EXPECT_TRUE(refuses_exit(evaluator));

    evaluator.enter_scope();
    evaluator.enter_scope();
    evaluator.exit_scope();
    evaluator.exit_scope();
    EXPECT_TRUE(refuses_exit(evaluator));
    EXPECT_EQ(evaluator.scopes.size(), 1u);
    EXPECT_TRUE(evaluator.get_variable("g").is(value));
}

TEST(EvaluatorReferences, BindingHoldsOneReferenceDroppedOnOverwrite) {
    Evaluator evaluator;
    const py::object first = fresh_object();
    const py::object second = fresh_object();
    // The checks below use differences from this count, so the references held by the test itself
    // do not matter.
    const auto first_count = Py_REFCNT(first.ptr());

    evaluator.assign_variable("x", first);
    EXPECT_EQ(Py_REFCNT(first.ptr()), first_count + 1);
    evaluator.assign_variable("x", first);  // the very object again
    // One reference is taken and one dropped, so the count stays one above the start.
    EXPECT_EQ(Py_REFCNT(first.ptr()), first_count + 1);

    evaluator.assign_variable("x", second);
    EXPECT_EQ(Py_REFCNT(first.ptr()), first_count);
    EXPECT_TRUE(evaluator.get_variable("x").is(second));
}

TEST(EvaluatorReferences, ExitingScopeReleasesItsObjects) {
    Evaluator evaluator;
    evaluator.enter_scope();
    py::object value = fresh_object();
    const py::weakref watched(value);
    evaluator.assign_variable("x", value);
    // Gives up the test's own reference and leaves the binding as the last one. The object
    // returned by watched() is a temporary that ends with its statement, so looking does not keep
    // the value alive.
    value = py::none();
    EXPECT_FALSE(watched().is_none());
    evaluator.exit_scope();
    EXPECT_TRUE(watched().is_none());
}

TEST(EvaluatorReferences, DestructionReleasesEveryScope) {
    py::object outer = fresh_object();
    py::object inner = fresh_object();
    const py::weakref watched_outer(outer);
    const py::weakref watched_inner(inner);
    {
        // The evaluator goes out of scope without any exit_scope, so its destructor alone has to
        // release both levels.
        Evaluator evaluator;
        evaluator.assign_variable("x", outer);
        evaluator.enter_scope();
        evaluator.assign_variable("x", inner);
        outer = py::none();
        inner = py::none();
        EXPECT_FALSE(watched_outer().is_none());
        EXPECT_FALSE(watched_inner().is_none());
    }
    EXPECT_TRUE(watched_outer().is_none());
    EXPECT_TRUE(watched_inner().is_none());
}

// Global x and an inner scope with y, so copies have two levels to keep apart.
class TwoScopes : public testing::Test {
protected:
    void SetUp() override {
        source.assign_variable("x", x);
        source.enter_scope();
        source.assign_variable("y", y);
    }

    // Members are destroyed in reverse order, so source lets go of its bindings before the handles
    // x and y do.
    const py::object x = fresh_object();
    const py::object y = fresh_object();
    Evaluator source;
};

TEST_F(TwoScopes, CopySharesObjectsButNotScopes) {
    // Already includes the fixture's handle and the binding in source, so a copy adds exactly 1.
    const auto x_count = Py_REFCNT(x.ptr());
    Evaluator copy(source);

    EXPECT_TRUE(copy.get_variable("x").is(x));
    EXPECT_TRUE(copy.get_variable("y").is(y));
    EXPECT_EQ(Py_REFCNT(x.ptr()), x_count + 1);

    // After this exit the next two assignments land in the copy's global scope. If the scopes were
    // shared, they would replace x and add z in source as well.
    copy.exit_scope();
    copy.assign_variable("x", py::none());
    copy.assign_variable("z", py::none());
    EXPECT_TRUE(source.get_variable("y").is(y));
    EXPECT_TRUE(source.get_variable("x").is(x));
    EXPECT_TRUE(is_undefined(source, "z"));
    EXPECT_EQ(source.scopes.size(), 2u);

    source.exit_scope();
    EXPECT_TRUE(refuses_exit(source));
    EXPECT_TRUE(refuses_exit(copy));
    // Binding x to None in the copy dropped the reference that copying had added.
    EXPECT_EQ(Py_REFCNT(x.ptr()), x_count);
}

TEST_F(TwoScopes, CopyAssignmentReplacesTargetAndReleasesItsObjects) {
    Evaluator target;
    py::object old_value = fresh_object();
    const py::weakref watched(old_value);
    target.assign_variable("old", old_value);
    // The target is now three scopes deep and the source two, so the assignment has to shorten the
    // stack and not just overwrite matching levels.
    target.enter_scope();
    target.enter_scope();
    old_value = py::none();

    target = source;

    EXPECT_TRUE(watched().is_none());
    EXPECT_EQ(target.scopes.size(), 2u);
    EXPECT_TRUE(is_undefined(target, "old"));
    EXPECT_TRUE(target.get_variable("x").is(x));
    target.exit_scope();
    EXPECT_TRUE(is_undefined(target, "y"));
    EXPECT_TRUE(source.get_variable("y").is(y));
}

TEST_F(TwoScopes, SelfAssignmentChangesNothing) {
    const auto x_count = Py_REFCNT(x.ptr());
    Evaluator& alias = source;  // Through an alias, so the compiler does not flag the self-move.

    // An assignment that cleared its target first would wipe out its own source here and leave no
    // scopes at all.
    source = alias;
    source = std::move(alias);

    EXPECT_EQ(source.scopes.size(), 2u);
    EXPECT_TRUE(source.get_variable("x").is(x));
    EXPECT_TRUE(source.get_variable("y").is(y));
    EXPECT_EQ(Py_REFCNT(x.ptr()), x_count);
}

// A moved-from evaluator has no scope at all until it enters one.
void expect_moved_from_behaviour(Evaluator& moved_from) {
    EXPECT_TRUE(moved_from.scopes.empty());
    const py::object value = fresh_object();
    const auto count = Py_REFCNT(value.ptr());
    moved_from.assign_variable("x", value);
    // With no scope to store it in, the value is dropped without an error and no reference is
    // taken.
    EXPECT_EQ(Py_REFCNT(value.ptr()), count);
    EXPECT_TRUE(is_undefined(moved_from, "x"));
    // The exit is refused at zero scopes as well as at one.
    EXPECT_TRUE(refuses_exit(moved_from));

    // The first scope entered takes over the role of the global one, so it cannot be left either.
    moved_from.enter_scope();
    EXPECT_EQ(moved_from.scopes.size(), 1u);
    moved_from.assign_variable("x", value);
    EXPECT_TRUE(moved_from.get_variable("x").is(value));
    EXPECT_TRUE(refuses_exit(moved_from));
}

TEST_F(TwoScopes, MoveTakesTheStackWithoutNewReferences) {
    const auto x_count = Py_REFCNT(x.ptr());
    Evaluator moved(std::move(source));

    // Copying the stack would show x_count + 1 here.
    EXPECT_EQ(Py_REFCNT(x.ptr()), x_count);
    EXPECT_EQ(moved.scopes.size(), 2u);
    EXPECT_TRUE(moved.get_variable("y").is(y));
    EXPECT_TRUE(moved.get_variable("x").is(x));
    expect_moved_from_behaviour(source);
}

TEST_F(TwoScopes, MoveAssignmentReleasesTargetAndEmptiesSource) {
    Evaluator target;
    py::object old_value = fresh_object();
    const py::weakref watched(old_value);
    target.assign_variable("old", old_value);
    old_value = py::none();
    const auto x_count = Py_REFCNT(x.ptr());

    target = std::move(source);

    // Merely swapping the two stacks would hand the old object to source and keep it alive there,
    // and source would not end up empty as the helper below requires.
    EXPECT_TRUE(watched().is_none());
    EXPECT_EQ(Py_REFCNT(x.ptr()), x_count);
    EXPECT_EQ(target.scopes.size(), 2u);
    EXPECT_TRUE(target.get_variable("y").is(y));
    EXPECT_TRUE(is_undefined(target, "old"));
    expect_moved_from_behaviour(source);
}

}  // namespace
