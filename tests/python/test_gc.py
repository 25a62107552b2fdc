"""Reference cycles through evaluator values are freed by the cycle collector."""

import gc
import weakref

import pytest

from tarnex import Evaluator, Tensor


class Holder:
    """An ordinary object that can point back at an evaluator."""


def evaluator_in_itself():
    evaluator = Evaluator()
    evaluator.assign_variable("self", evaluator)
    return evaluator


def evaluator_in_a_held_object():
    evaluator = Evaluator()
    holder = Holder()
    holder.evaluator = evaluator
    evaluator.assign_variable("holder", holder)
    return evaluator


def evaluator_in_an_inner_scope():
    evaluator = Evaluator()
    evaluator.enter_scope()
    evaluator.assign_variable("values", [Tensor([[1.0]]), {"back": evaluator}])
    return evaluator


def two_evaluators_holding_each_other():
    first, second = Evaluator(), Evaluator()
    first.assign_variable("other", second)
    second.assign_variable("other", first)
    return first


@pytest.mark.parametrize(
    "make_cycle",
    [evaluator_in_itself, evaluator_in_a_held_object, evaluator_in_an_inner_scope, two_evaluators_holding_each_other],
)
def test_cycle_through_an_evaluator_is_collected(make_cycle):
    evaluator = make_cycle()
    watched_value = Holder()
    evaluator.assign_variable("watched", watched_value)
    evaluator_alive = weakref.ref(evaluator)
    value_alive = weakref.ref(watched_value)
    del evaluator, watched_value

    gc.collect()

    assert evaluator_alive() is None
    assert value_alive() is None


def test_collector_sees_the_stored_values():
    evaluator = Evaluator()
    value = Holder()
    evaluator.assign_variable("x", value)
    evaluator.enter_scope()
    evaluator.assign_variable("y", value)
    assert gc.is_tracked(evaluator)
    assert [referent for referent in gc.get_referents(evaluator) if referent is value] == [value, value]


def test_a_live_evaluator_keeps_its_values_through_collections():
    evaluator = evaluator_in_itself()
    evaluator.assign_variable("kept", Holder())
    gc.collect()
    assert evaluator.get_variable("self") is evaluator
    assert isinstance(evaluator.get_variable("kept"), Holder)


def test_never_initialised_evaluator_is_traversed_and_collected_safely():
    blank = Evaluator.__new__(Evaluator)
    holder = Holder()
    holder.evaluator = blank
    alive = weakref.ref(blank)
    del blank, holder
    gc.collect()
    assert alive() is None
