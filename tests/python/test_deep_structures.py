"""Freeing a structure a million links deep, of evaluators and tensors in any mix
with lists and dicts, must not take one C stack frame per link. Each case runs in
a child interpreter, so a crash fails the test instead of ending the run."""

import pytest

LINKS = 1_000_000

BUILD = {
    "evaluator chain": """
head = Evaluator()
for _ in range(LINKS):
    link = Evaluator()
    link.assign_variable("next", head)
    head = link
del link, head
""",
    "evaluator ring collected": """
first = head = Evaluator()
for _ in range(LINKS):
    link = Evaluator()
    link.assign_variable("next", head)
    head = link
first.assign_variable("next", head)
del link, head, first
assert gc.collect() >= LINKS
""",
    "evaluators, lists, dicts and tensor subclasses": """
class Node(Tensor):
    pass

head = None
for i in range(LINKS):
    if i % 4 == 0:
        head = [Tensor([[1.0]]), head]
    elif i % 4 == 1:
        head = {"next": head}
    elif i % 4 == 2:
        link = Node([[2.0]])
        link.next = head
        head = link
    else:
        link = Evaluator()
        link.assign_variable("next", head)
        head = link
del link, head
""",
    "recorded tensor chain": """
head = Tensor([[1.0]])
for _ in range(LINKS):
    head = head * 1.0
head.sum().backward()
del head
""",
}


@pytest.mark.parametrize("build", BUILD.values(), ids=BUILD.keys())
def test_million_link_structure_is_freed(child_python, build):
    code = f"import gc\nfrom tarnex import Evaluator, Tensor\nLINKS = {LINKS}\n{build}\nprint('freed')"
    child = child_python.run("-c", code, timeout=600)
    assert child.stdout.strip() == "freed"
