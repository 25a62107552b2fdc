"""A line-based calculator on tarnex's Evaluator.

Each line of the script is one of:

    name = expression    bind name in the innermost scope
    print expression     write the value
    begin                open a nested scope
    end                  close it; names bound inside it disappear, outer ones show again

Blank lines and lines starting with # are skipped; begin, end and print are not
names. Expressions are built from numbers, names, parentheses, + - * / (elementwise
on tensors, and a tensor may be scaled by a number with *), @ (matrix product) and
unary minus. A tensor is written as a list of rows: [[1, 2], [3, 4]].

Expressions are parsed with Python's ast module and computed by tarnex.Evaluator;
the script's text is never run as Python. An error is reported with its line
number, the run carries on with the next line, and the exit status is then 1.
"""

import argparse
import ast
import sys
from collections.abc import Iterable, Sequence
from typing import TextIO

import tarnex

# Source text of every binary operator, so that a message can quote the one used.
OPERATOR_SYMBOLS: dict[type[ast.operator], str] = {
    ast.Add: "+",
    ast.Sub: "-",
    ast.Mult: "*",
    ast.Div: "/",
    ast.MatMult: "@",
    ast.Mod: "%",
    ast.Pow: "**",
    ast.FloorDiv: "//",
    ast.LShift: "<<",
    ast.RShift: ">>",
    ast.BitOr: "|",
    ast.BitXor: "^",
    ast.BitAnd: "&",
}
EVALUATOR_OPERATORS = frozenset("+-*/")
UNARY_SYMBOLS: dict[type[ast.unaryop], str] = {ast.USub: "-", ast.UAdd: "+", ast.Not: "not", ast.Invert: "~"}
SUPPORTED = "+ - * / @ and unary -"
TENSOR_LITERAL_HELP = "a tensor is written as a list of rows of numbers, such as [[1, 2], [3, 4]]"


class ScriptError(Exception):
    """A problem with one line of the script, worded for the script's author."""


class Calculator:
    def __init__(self) -> None:
        self.evaluator = tarnex.Evaluator()

    def run_line(self, line: str) -> str | None:
        """Carries out one line and returns the text it prints, if any."""
        text = line.strip()
        if not text or text.startswith("#"):
            return None
        if text == "begin":
            self.evaluator.enter_scope()
            return None
        if text == "end":
            self.close_scope()
            return None
        if text == "print" or text.startswith("print "):
            return str(self.value_of(parse_expression(text.removeprefix("print"))))
        name, expression = parse_assignment(text)
        self.evaluator.assign_variable(name, self.value_of(expression))
        return None

    def close_scope(self) -> None:
        try:
            self.evaluator.exit_scope()
        except RuntimeError:
            raise ScriptError("'end' without a matching 'begin'") from None

    def value_of(self, node: ast.expr) -> object:
        match node:
            case ast.Constant(value=bool()):
                raise ScriptError(f"unsupported value {node.value!r}")
            case ast.Constant(value=int() | float() | str()):
                return node.value
            case ast.Name(id=name):
                return self.evaluator.get_variable(name)
            case ast.BinOp(left=left, op=op, right=right):
                return self.binary(OPERATOR_SYMBOLS[type(op)], self.value_of(left), self.value_of(right))
            case ast.UnaryOp(op=ast.USub(), operand=operand):
                return self.evaluator.evaluate("*", -1, self.value_of(operand))
            case ast.UnaryOp(op=ast.UAdd(), operand=operand):
                return self.value_of(operand)
            case ast.UnaryOp(op=op):
                raise ScriptError(f"unsupported operator '{UNARY_SYMBOLS[type(op)]}' (supported: {SUPPORTED})")
            case ast.List(elts=rows):
                return self.tensor_literal(rows)
            case _:
                raise ScriptError(f"unsupported expression '{ast.unparse(node)}'")

    def binary(self, symbol: str, left: object, right: object) -> object:
        if symbol == "@":
            return self.evaluator.matmul(left, right)
        if symbol in EVALUATOR_OPERATORS:
            return self.evaluator.evaluate(symbol, left, right)
        raise ScriptError(f"unsupported operator '{symbol}' (supported: {SUPPORTED})")

    def tensor_literal(self, rows: list[ast.expr]) -> tarnex.Tensor:
        values: list[list[float]] = []
        for row in rows:
            if not isinstance(row, ast.List):
                raise ScriptError(TENSOR_LITERAL_HELP)
            values.append([self.number(element) for element in row.elts])
        return tarnex.Tensor(values)

    def number(self, node: ast.expr) -> float:
        value = self.value_of(node)
        if isinstance(value, bool) or not isinstance(value, int | float):
            raise ScriptError(f"{TENSOR_LITERAL_HELP}; '{ast.unparse(node)}' is not a number")
        return float(value)


def parse_expression(text: str) -> ast.expr:
    if not text.strip():
        raise ScriptError("missing expression")
    return ast.parse(text.strip(), mode="eval").body


def parse_assignment(text: str) -> tuple[str, ast.expr]:
    statements = ast.parse(text).body
    match statements:
        case [ast.Assign(targets=[ast.Name(id=name)], value=value)] if name not in ("begin", "end", "print"):
            return name, value
        case _:
            raise ScriptError("expected 'name = expression', 'print expression', 'begin' or 'end'")


def run(lines: Iterable[str], output: TextIO, errors: TextIO) -> int:
    """Runs every line and returns the number of lines that failed."""
    calculator = Calculator()
    failures = 0
    for number, line in enumerate(lines, start=1):
        try:
            printed = calculator.run_line(line)
        except SyntaxError as error:
            message = f"syntax error: {error.msg}"
        except (ScriptError, RuntimeError, IndexError) as error:
            message = str(error)
        else:
            if printed is not None:
                print(printed, file=output)
            continue
        failures += 1
        print(f"line {number}: {message}", file=errors)
    return failures


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script", nargs="?", help="file to run (default: standard input)")
    args = parser.parse_args(argv)
    if args.script is None:
        failures = run(sys.stdin, sys.stdout, sys.stderr)
    else:
        with open(args.script, encoding="utf-8") as script:
            failures = run(script, sys.stdout, sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
