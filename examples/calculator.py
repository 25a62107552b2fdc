"""A line-based calculator that differentiates, on tarnex's Evaluator.

Each line is one of:

    name = expression    bind name in the innermost scope
    print expression     write the value
    begin                open a nested scope
    end                  close it; names bound inside it disappear, outer ones show again
    backward expression  run the backward pass from a tensor (usually a name, as in backward y)
    grad expression      write a tensor's gradient (usually a name, as in grad x)
    record off           stop recording operations: results made now are not differentiated
    record on            record them again (the default)

Blank lines and lines starting with # are skipped; begin, end, print, backward, grad
and record are not names. Expressions are built from numbers, strings, names,
parentheses, + - * / (elementwise on tensors, and a tensor may be scaled by a number
with *), @ (matrix product) and unary minus. A tensor is written as a list of rows:
[[1, 2], [3, 4]].

Numbers: integers are 32-bit and their arithmetic wraps around (2147483647 + 1 gives
-2147483648); a literal outside -2147483648 ... 2147483647 is an error. An integer
divided by an integer, and anything with a float in it, gives a float (a double).
Tensor elements are doubles. Strings can be joined with +.

backward seeds the tensor's gradient with ones, so from a tensor of several elements
it differentiates the sum of its elements. Gradients add up over every backward;
assign a fresh tensor to start again from zero.

Expressions are parsed with Python's ast module and computed by tarnex.Evaluator;
the script's text is never run as Python. Computing an expression needs no recursion,
so it may be as deep as Python's parser accepts (in Python 3.13 about 5,900 nested
unary minus signs, or a sum of about 9,900 terms); a deeper one is reported as nested
too deeply.

With a file argument, or with standard input from a pipe, every line is run; an error
(running out of memory included) is reported as one line with its line number, the run
carries on with the next line, and the exit status is then 1 (2 if the script cannot be
read). When standard input is a terminal the calculator is interactive: a prompt, line
editing and history, and errors are printed without ending the session. Input must be
UTF-8.
"""

import argparse
import ast
import io
import os
import re
import sys
from collections.abc import Iterable, Iterator, Sequence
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
SUPPORTED_OPERATORS = frozenset("+-*/@")
UNARY_SYMBOLS: dict[type[ast.unaryop], str] = {ast.USub: "-", ast.UAdd: "+", ast.Not: "not", ast.Invert: "~"}
SUPPORTED = "+ - * / @ and unary -"
TENSOR_LITERAL_HELP = "a tensor is written as a list of rows of numbers, such as [[1, 2], [3, 4]]"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
STATEMENT_WORDS = ("begin", "end", "print", "backward", "grad", "record")
# A statement word, then anything that cannot continue a name: "print(x)" is "print (x)".
STATEMENT = re.compile(rf"({'|'.join(STATEMENT_WORDS)})(?!\w)(.*)", re.DOTALL)
NOT_UTF8 = re.compile("[\udc80-\udcff]")
PROMPT = "> "
LINE_CHUNK = 1 << 20  # characters read at a time: see script_lines


class ScriptError(Exception):
    """A problem with one line of the script, worded for the script's author."""


class Calculator:
    def __init__(self) -> None:
        self.evaluator = tarnex.Evaluator()
        self.open_scopes: list[int] = []  # line numbers of the begins not yet closed

    def run_line(self, line: str, number: int) -> str | None:
        """Carries out one line and returns the text it prints, if any."""
        check_utf8(line)
        text = line.strip()
        if not text or text.startswith("#"):
            return None
        statement = STATEMENT.fullmatch(text)
        if statement is None:
            name, expression = parse_assignment(text)
            self.evaluator.assign_variable(name, self.value_of(expression, text))
            return None
        word, rest = statement[1], statement[2].strip()
        if re.match(r"=(?!=)", rest):
            raise ScriptError(f"'{word}' is a statement, not a name that can be assigned")
        match word:
            case "print":
                return str(self.value_of(parse_expression(rest), rest))
            case "backward":
                self.tensor_of(word, rest).backward()
                return None
            case "grad":
                return repr(tarnex.Tensor(self.tensor_of(word, rest).grad))
        # The rest are plain words, and may have a comment after them.
        argument = rest.partition("#")[0].strip()
        if word == "record":
            self.record(argument)
        elif argument:
            raise ScriptError(f"'{word}' takes nothing after it")
        elif word == "begin":
            self.evaluator.enter_scope()
            self.open_scopes.append(number)
        else:
            self.close_scope()
        return None

    def record(self, switch: str) -> None:
        if switch not in ("on", "off"):
            raise ScriptError("expected 'record on' or 'record off'")
        self.evaluator.set_grad_enabled(switch == "on")

    def close_scope(self) -> None:
        if not self.open_scopes:
            raise ScriptError("'end' without a matching 'begin'")
        self.evaluator.exit_scope()
        self.open_scopes.pop()

    def tensor_of(self, word: str, text: str) -> tarnex.Tensor:
        value = self.value_of(parse_expression(text), text)
        if not isinstance(value, tarnex.Tensor):
            raise ScriptError(f"'{word}' needs a tensor; {text} is {type(value).__name__}")
        return value

    def value_of(self, root: ast.expr, source: str) -> object:
        """Computes an expression bottom-up with an explicit stack, so that its depth costs no recursion."""
        pending: list[tuple[ast.expr, bool]] = [(root, False)]
        values: list[object] = []
        while pending:
            node, operands_ready = pending.pop()
            operands = operands_of(node, source)
            if not operands_ready:
                pending.append((node, True))
                pending.extend((operand, False) for operand in reversed(operands))
                continue
            first = len(values) - len(operands)
            computed = self.combine(node, values[first:], source)
            del values[first:]
            values.append(computed)
        return values[0]

    def combine(self, node: ast.expr, operands: list[object], source: str) -> object:
        """The value of one node, given the values of its operands."""
        match node:
            case ast.Constant(value=value):
                return literal(value, source, node)
            case ast.UnaryOp(op=ast.USub(), operand=ast.Constant(value=int() as value)):
                return literal(-value, source, node)
            case ast.Name(id=name):
                return self.evaluator.get_variable(name)
            case ast.BinOp(op=ast.MatMult()):
                return self.evaluator.matmul(*operands)
            case ast.BinOp(op=op):
                return self.evaluator.evaluate(OPERATOR_SYMBOLS[type(op)], *operands)
            case ast.UnaryOp(op=ast.USub()):
                return self.evaluator.evaluate("*", -1, operands[0])
            case ast.UnaryOp():
                return operands[0]
            case _:
                assert isinstance(node, ast.List)  # all that operands_of lets through besides the above
                return tensor_literal(node.elts, operands, source)


def operands_of(node: ast.expr, source: str) -> list[ast.expr]:
    """The parts of an expression computed before it; raises for any construct the calculator lacks."""
    match node:
        case ast.Constant() | ast.Name():
            return []
        case ast.BinOp(left=left, op=op, right=right):
            symbol = OPERATOR_SYMBOLS[type(op)]
            if symbol not in SUPPORTED_OPERATORS:
                raise ScriptError(f"unsupported operator '{symbol}' (supported: {SUPPORTED})")
            return [left, right]
        case ast.UnaryOp(op=ast.USub(), operand=ast.Constant(value=int())):
            return []  # a negative literal, so that -2147483648 fits in 32 bits
        case ast.UnaryOp(op=ast.USub() | ast.UAdd(), operand=operand):
            return [operand]
        case ast.UnaryOp(op=op):
            raise ScriptError(f"unsupported operator '{UNARY_SYMBOLS[type(op)]}' (supported: {SUPPORTED})")
        case ast.List(elts=rows):
            if not all(isinstance(row, ast.List) for row in rows):
                raise ScriptError(TENSOR_LITERAL_HELP)
            return [element for row in rows if isinstance(row, ast.List) for element in row.elts]
        case _:
            raise ScriptError(f"unsupported expression: {segment(source, node)}")


def literal(value: object, source: str, node: ast.expr) -> object:
    if isinstance(value, bool) or not isinstance(value, int | float | str):
        raise ScriptError(f"unsupported value: {segment(source, node)}")
    if isinstance(value, int) and not INT32_MIN <= value <= INT32_MAX:
        raise ScriptError(out_of_range(value, segment(source, node)))
    if isinstance(value, str) and not value.isascii():
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            message = f"string {segment(source, node)} holds a lone surrogate, which UTF-8 cannot hold"
            raise ScriptError(message) from None
    return value


def out_of_range(value: int, written: str) -> str:
    outside = f"is outside the 32-bit range {INT32_MIN} to {INT32_MAX}"
    try:
        decimal = str(value)
    except ValueError:
        # Too many digits for Python to write in decimal (a long hexadecimal literal, say), and so far
        # beyond any float too: quote it as written.
        return f"integer {written} {outside}, and beyond the range of a float"
    return f"integer {decimal} {outside}; write {decimal}.0 for a float"


def tensor_literal(rows: list[ast.expr], elements: list[object], source: str) -> tarnex.Tensor:
    """A tensor from the values of its elements, in the order operands_of listed them."""
    values = iter(elements)
    numbers: list[list[float]] = []
    for row in rows:
        assert isinstance(row, ast.List)  # operands_of lets only a list of lists through
        numbers.append([number(next(values), element, source) for element in row.elts])
    return tarnex.Tensor(numbers)


def number(value: object, element: ast.expr, source: str) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise ScriptError(f"{TENSOR_LITERAL_HELP}; not a number: {segment(source, element)}")
    return float(value)


def segment(source: str, node: ast.expr) -> str:
    """The text the author wrote for a node, to quote in a message."""
    return ast.get_source_segment(source, node) or ast.unparse(node)


def check_utf8(line: str) -> None:
    # Input is decoded with surrogateescape, so every byte that is not UTF-8 shows up as a lone surrogate.
    stray = NOT_UTF8.search(line)
    if stray is not None:
        byte = ord(stray[0]) - 0xDC00
        raise ScriptError(f"not valid UTF-8: byte 0x{byte:02x} at character {stray.start() + 1}")


def parse(text: str, mode: str) -> ast.AST:
    try:
        return ast.parse(text, mode=mode)
    except SystemError:
        # How Python 3.13's compiler fails when it runs out of memory partway through a long line
        # ("returned NULL without setting an exception").
        raise MemoryError from None
    except (RecursionError, MemoryError) as error:
        # CPython's parser gives up on deep nesting with either of these; its MemoryError says so,
        # while one from a failed allocation carries no message and means what it says.
        if isinstance(error, MemoryError) and not error.args:
            raise
        raise ScriptError("expression nested too deeply for Python's parser") from None


def parse_expression(text: str) -> ast.expr:
    if not text:
        raise ScriptError("missing expression")
    tree = parse(text, "eval")
    assert isinstance(tree, ast.Expression)
    return tree.body


def parse_assignment(text: str) -> tuple[str, ast.expr]:
    tree = parse(text, "exec")
    assert isinstance(tree, ast.Module)
    match tree.body:
        case [ast.Assign(targets=[ast.Name(id=name)], value=value)]:
            return name, value
        case _:
            raise ScriptError(
                "expected 'name = expression', 'print expression', 'begin', 'end', "
                "'backward expression', 'grad expression' or 'record on'/'record off'"
            )


def run(lines: Iterable[str | MemoryError], output: TextIO, errors: TextIO) -> int:
    """Runs every line and returns the number of lines that failed.

    A MemoryError among the lines stands for a line too long to read; it fails as that line.
    """
    calculator = Calculator()
    failures = 0
    for number, line in enumerate(lines, start=1):
        try:
            if isinstance(line, MemoryError):
                raise line
            printed = calculator.run_line(line, number)
            if printed is not None:
                print(printed, file=output)
        except BrokenPipeError:
            raise  # the output's reader went away: no later line can be shown either
        except Exception as error:
            failures += 1
            report(number, error, errors)
    for number in calculator.open_scopes:
        failures += 1
        print(f"line {number}: 'begin' is never closed by 'end'", file=errors)
    return failures


def report(number: int, error: Exception, errors: TextIO) -> None:
    """Writes the one line that tells of a failed line, whatever failed."""
    try:
        print(f"line {number}: {message_of(error)}", file=errors)
    except MemoryError:
        # A message that quotes a long expression may not fit where the expression itself barely did.
        print(f"line {number}: out of memory", file=errors)


def message_of(error: Exception) -> str:
    match error:
        case SyntaxError(msg=message):
            return f"syntax error: {message}"
        case MemoryError():
            return "out of memory"
        case ScriptError() | RuntimeError() | IndexError():
            return str(error)
        case _:
            # Not worded for the script's author, so the kind of error is part of the message.
            return f"{type(error).__name__}: {error}"


def script_lines(stream: TextIO) -> Iterator[str | MemoryError]:
    """The lines of a script, with a MemoryError in place of each line too long to hold.

    Lines are read in bounded chunks, so that such a line is skipped to its end and the next
    line is read whole, instead of from wherever the failed read stopped.
    """
    while True:
        chunks: list[str] = []
        complete = False
        try:
            while not complete:
                chunk = stream.readline(LINE_CHUNK)
                # Noted before anything more is allocated, so that a failure skips no more than this line.
                complete = ends_line(chunk)
                chunks.append(chunk)
            line = "".join(chunks)
        except MemoryError as error:
            chunks.clear()
            while not complete:
                complete = ends_line(stream.readline(LINE_CHUNK))
            yield error
            continue
        del chunks  # a line may be most of the memory there is; keep one copy of it, not two
        if not line:
            return
        yield line


def ends_line(chunk: str) -> bool:
    # A chunk shorter than asked for is the end of the input.
    return len(chunk) < LINE_CHUNK or chunk.endswith("\n")


def terminal_lines() -> Iterator[str]:
    """Lines typed at a prompt, with line editing and history when readline is available."""
    # Imported only here: importing it is what gives input() editing and history, and it may write
    # terminal control codes, which a pipe should not receive.
    try:
        import readline  # noqa: F401
    except ImportError:
        pass
    while True:
        try:
            yield input(PROMPT)
        except KeyboardInterrupt:
            print()  # Ctrl-C drops the line being typed, as in Python's own prompt
        except EOFError:
            print()
            return


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("script", nargs="?", help="file to run (default: standard input)")
    args = parser.parse_args(argv)
    # Any text can be written, whatever the terminal's encoding; bytes read that are not UTF-8 are kept
    # (as lone surrogates) so that the line they are on can be reported.
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="backslashreplace")
    if isinstance(sys.stdin, io.TextIOWrapper):
        sys.stdin.reconfigure(encoding="utf-8", errors="surrogateescape")
    try:
        if args.script is not None:
            try:
                script = open(args.script, encoding="utf-8-sig", errors="surrogateescape")
            except OSError as error:
                print(f"error: cannot read {args.script}: {error.strerror}", file=sys.stderr)
                return 2
            with script:
                failures = run(script_lines(script), sys.stdout, sys.stderr)
        elif sys.stdin.isatty():
            failures = run(terminal_lines(), sys.stdout, sys.stderr)
        else:
            failures = run(script_lines(sys.stdin), sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (as with "| head"); send what is still buffered nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
