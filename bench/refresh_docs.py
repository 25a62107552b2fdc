"""Rewrites the benchmark's figures in the docs from one run's results, so that
no figure is copied by hand.

    python bench/refresh_docs.py [--results FILE] [--root DIR] [--check]

A generated region is marked by two short HTML comments; everything outside
them is left as it is. `<!-- bench:NAME -->` opens the region, `<!-- /bench -->`
closes it, NAME is one of figures.FIGURES. A region whose content starts on a
line of its own is a block (a table, a paragraph), set off by blank lines; any
other is inline (a figure in a sentence), and never starts a line, where
Markdown would take the comment for the start of a block of raw HTML.
--check rewrites nothing: it prints how each doc differs from what the results
give and exits 1 if any does.
"""

from __future__ import annotations

import argparse
import difflib
import json
import re
import sys
from pathlib import Path

from figures import FIGURES

ROOT = Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results.json"
DOCS = ("README.md", "docs/performance.md", "bench/README.md")
REGION = re.compile(r"<!-- bench:([\w.]+) -->(.*?)<!-- /bench -->", re.DOTALL)


class RegionError(ValueError):
    pass


def load(path: Path) -> dict:
    with open(path) as f:
        return json.load(f)


def regenerated(text: str, results: dict, doc: str) -> tuple[str, set[str]]:
    """The doc with every region rewritten, and the names of its regions."""
    names = set()

    def replace(match: re.Match) -> str:
        name, content = match.group(1), match.group(2)
        if "<!-- bench:" in content:
            raise RegionError(f"{doc}: the region {name} is not closed before the next one opens")
        if name not in FIGURES:
            raise RegionError(f"{doc}: no figure is named {name}")
        block = content.startswith("\n")
        line = match.string[match.string.rfind("\n", 0, match.start()) + 1:match.start()]
        if not block and not line.strip():
            raise RegionError(f"{doc}: the inline region {name} starts a line")
        names.add(name)
        figure = FIGURES[name](results)
        body = "\n\n" + figure + "\n\n" if block else figure
        return f"<!-- bench:{name} -->{body}<!-- /bench -->"

    text = REGION.sub(replace, text)
    if "<!-- bench:" in REGION.sub("", text):
        raise RegionError(f"{doc}: a region is opened and never closed")
    return text, names


def everything(root: Path, results: dict) -> dict[str, tuple[str, str]]:
    """Each doc's text as it is and as the results give it. A figure that no
    doc shows is an error: it would be a figure that nobody checks."""
    docs, shown = {}, set()
    for doc in DOCS:
        current = (root / doc).read_text()
        new, names = regenerated(current, results, doc)
        docs[doc], shown = (current, new), shown | names
    unused = sorted(set(FIGURES) - shown)
    if unused:
        raise RegionError("no doc shows the figures " + ", ".join(unused))
    return docs


def rewrite(results: dict, root: Path = ROOT) -> list[str]:
    """Rewrites the docs that differ; returns their paths."""
    changed = []
    for doc, (current, new) in everything(root, results).items():
        if new != current:
            (root / doc).write_text(new)
            changed.append(doc)
    return changed


def differences(results: dict, root: Path = ROOT) -> str:
    return "".join("".join(difflib.unified_diff(current.splitlines(True), new.splitlines(True),
                                                f"{doc} (as it is)", f"{doc} (from the results)"))
                   for doc, (current, new) in everything(root, results).items())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", type=Path, default=RESULTS, help="a run's --json file (default: %(default)s)")
    parser.add_argument("--root", type=Path, default=ROOT, help="the checkout whose docs to rewrite")
    parser.add_argument("--check", action="store_true", help="rewrite nothing; exit 1 if a doc differs")
    args = parser.parse_args()
    results = load(args.results)
    try:
        if args.check:
            diff = differences(results, args.root)
            print(diff or "the docs show the results' figures", end="\n" if not diff else "")
            return 1 if diff else 0
        for doc in rewrite(results, args.root):
            print(f"rewrote {doc}")
    except RegionError as error:
        print(f"refresh_docs: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
