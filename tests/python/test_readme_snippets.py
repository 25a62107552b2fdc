"""The README's code does what the README says: its Python blocks, pasted in
order into one session that holds nothing else, run with every value their
comments state, its indexing table gives the shapes it
names, and each example in its Errors table raises that row's exception with
that row's message. Everything is read from the README itself, so an edit
there is checked as it stands."""

import ast
import contextlib
import io
import re
from pathlib import Path

import numpy as np
import pytest

from tarnex import Evaluator, Tensor

README = (Path(__file__).parents[2] / "README.md").read_text()

# The tensor that the indexing table and the Errors table are read on, which
# the README's text defines in prose ("On `t = ...`:").
PROSE_T = re.search(r"On `(t = [^`]+)`:", README)[1]


def fresh_namespace():
    namespace = {"np": np, "Tensor": Tensor, "Evaluator": Evaluator}
    exec(PROSE_T, namespace)
    return namespace


def section(title):
    return README.split(f"\n{title}\n", 1)[1].split("\n## ", 1)[0]


def table_rows(text):
    rows = [line for line in text.splitlines() if line.startswith("| ") and not line.startswith("|---")]
    return [[cell.strip() for cell in row.strip("|").split(" | ")] for row in rows[1:]]


# A comment that states a value: a literal, optionally "a tensor holding" one,
# ended by the line, a colon or two spaces ("100.0: the tensor changed").
STATED_VALUE = re.compile(r"(?:a tensor holding )?(?P<value>[-\[\d][-\[\]\d., ]*?)(?=$|:|\s\s)")


def plain(value):
    if isinstance(value, tuple):
        return tuple(plain(item) for item in value)
    return np.asarray(value).tolist()


def statements(block):
    """Each top-level statement with the comment that ends its last line and
    the comment-only lines right after it (printed output)."""
    lines = block.splitlines()
    for node in ast.parse(block).body:
        source = ast.get_source_segment(block, node)
        last = lines[node.end_lineno - 1]
        comment = last.partition("#")[2].strip()
        printed = []
        for line in lines[node.end_lineno:]:
            if not line.startswith("# "):
                break
            printed.append(line[2:])
        yield node, source, comment, printed


PYTHON_BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def test_python_blocks_run_in_order_in_one_session_and_show_what_they_compute():
    namespace = {}  # each name a block uses comes from an earlier block
    checked = 0
    for block in PYTHON_BLOCKS:
        for node, source, comment, printed in statements(block):
            output = io.StringIO()
            with contextlib.redirect_stdout(output):
                if isinstance(node, ast.Expr):
                    value = eval(source, namespace)
                else:
                    exec(source, namespace)
            if printed:
                assert output.getvalue().splitlines() == printed, source
                checked += 1
            stated = STATED_VALUE.match(comment)
            if isinstance(node, ast.Expr) and stated:
                assert plain(value) == plain(ast.literal_eval(stated["value"].strip())), source
                checked += 1
    # The tour states values that this test reads; a change to the parsing must not read none.
    assert checked >= 5


def test_indexing_table_gives_the_shapes_and_values_it_names():
    namespace = fresh_namespace()
    t = namespace["t"]
    for keys, result in table_rows(section("### Indexing")):
        for key in re.findall(r"`([^`]+)`", keys):
            value = eval(key, namespace)
            shape = re.search(r"(\d+) × (\d+) tensor", result)
            if shape:
                assert np.asarray(value).shape == (int(shape[1]), int(shape[2])), key
            element = re.search(r"Python float \(([\d.]+)\)", result)
            if element:
                assert type(value) is float and value == float(element[1]), key
    assert np.asarray(t).shape == (3, 4)


def error_examples():
    for message, exception, cause in table_rows(section("## Errors")):
        for snippet in re.findall(r"`([^`]+)`", cause):
            try:
                node = ast.parse(snippet, mode="eval").body
            except SyntaxError:
                continue  # an operator list, a file name
            if not isinstance(node, (ast.Call, ast.Subscript)) or snippet in MAKES_THE_OBJECT:
                continue  # a member's name; an object the failing call is made on
            names = {name.id for name in ast.walk(node) if isinstance(name, ast.Name)}
            if names <= set(fresh_namespace()):  # `t[k]`: k stands for any index
                yield pytest.param(snippet, exception.split()[0], message, id=snippet)


# The row names how the object is made, not a call that fails.
MAKES_THE_OBJECT = {"Tensor.__new__(Tensor)"}


def message_pattern(message):
    # "{type}", "{rows}" and the like vary.
    return re.sub(r"\\\{[a-z]+\\\}", ".+", re.escape(message))


@pytest.mark.parametrize("snippet, exception, message", list(error_examples()))
def test_each_example_of_the_errors_table_raises_its_row(snippet, exception, message):
    with pytest.raises(Exception) as raised:
        eval(snippet, fresh_namespace())
    assert type(raised.value).__name__ == exception
    assert re.fullmatch(message_pattern(message), str(raised.value))
