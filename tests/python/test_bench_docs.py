"""The benchmark's figures in the README, docs/performance.md and bench/README.md
are the ones bench/results.json gives: bench/refresh_docs.py writes them, and
nothing is measured here."""

import json
import re
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REFRESH = ROOT / "bench" / "refresh_docs.py"
DOCS = ("README.md", "docs/performance.md", "bench/README.md")
RESULTS = "bench/results.json"


def refresh(child_python, root: Path, *options: str):
    return child_python.run(REFRESH, "--root", root, "--results", root / RESULTS, *options,
                            timeout=120, check=False, label="refresh_docs")


def test_the_committed_docs_show_the_committed_results(child_python):
    checked = refresh(child_python, ROOT, "--check")
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.fixture
def checkout(tmp_path) -> Path:
    """A copy of the docs and the results to edit."""
    for path in (*DOCS, RESULTS):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / path, tmp_path / path)
    return tmp_path


def edit(path: Path, old: str, new: str) -> None:
    text = path.read_text()
    assert text.count(old) == 1, old
    path.write_text(text.replace(old, new))


def region(root: Path, doc: str, name: str) -> str:
    """A region of a doc with its markers, as the doc has it."""
    return re.search(rf"<!-- bench:{re.escape(name)} -->.*?<!-- /bench -->", (root / doc).read_text(),
                     re.DOTALL).group(0)


def edit_results(root: Path, change) -> None:
    path = root / RESULTS
    results = json.loads(path.read_text())
    change(results)
    path.write_text(json.dumps(results))


def chain_total(results: dict) -> dict:
    return next(r for r in results["sections"]["chain"] if r["measure"] == "total")


# Each change below makes a doc differ from the results whatever the figures of the run are.
def hand_edited_figure(root):
    figure = region(root, "README.md", "chain.time")
    edit(root / "README.md", figure, re.sub(r"-->[^<]*<", "-->edited<", figure, count=1))
    return "README.md"


def hand_edited_table(root):
    tables = region(root, "bench/README.md", "tables")
    lines = tables.splitlines()
    row = lines[next(i for i, line in enumerate(lines) if line.startswith("|--")) + 1]
    edit(root / "bench" / "README.md", tables, tables.replace(row, row.replace("| ", "| edited ", 1), 1))
    return "bench/README.md"


def stale_doc(root):
    def one_more(results):
        row = chain_total(results)
        row["vs_torch"] = (row["vs_torch"] or 0.0) + 1.0

    edit_results(root, one_more)
    return "README.md"


def stale_verdict(root):
    edit_results(root, lambda results: results["targets"][0].update(verdict="edited"))
    return "docs/performance.md"


@pytest.mark.parametrize("change", [hand_edited_figure, hand_edited_table, stale_doc, stale_verdict])
def test_a_doc_that_differs_from_the_results_fails_the_check_until_refreshed(child_python, checkout, change):
    doc = change(checkout)
    checked = refresh(child_python, checkout, "--check")
    assert checked.returncode == 1, checked.stdout + checked.stderr
    assert f"{doc} (from the results)" in checked.stdout

    refresh(child_python, checkout)
    again = refresh(child_python, checkout, "--check")
    assert again.returncode == 0, again.stdout


def test_refreshing_rewrites_the_regions_and_keeps_the_prose_around_them(child_python, checkout):
    stale_doc(checkout)
    figure = chain_total(json.loads((checkout / RESULTS).read_text()))["vs_torch"]
    edit(checkout / "README.md", "Headline ratios of that run", "Headline ratios, reworded,")
    refresh(child_python, checkout)
    committed = (ROOT / "README.md").read_text()
    expected = committed.replace("Headline ratios of that run", "Headline ratios, reworded,").replace(
        region(ROOT, "README.md", "chain.time"), f"<!-- bench:chain.time -->{figure:.2f}<!-- /bench -->")
    assert (checkout / "README.md").read_text() == expected


@pytest.mark.parametrize("mistake, message", [
    ("see <!-- bench:no.such.figure -->1<!-- /bench --> here", "no figure is named no.such.figure"),
    ("see <!-- bench:chain.time -->1 and no end", "opened and never closed"),
    ("see <!-- bench:chain.time -->1 <!-- bench:chain.memory -->2<!-- /bench -->", "is not closed"),
    ("a line that ends\n<!-- bench:chain.time -->1<!-- /bench --> and goes on", "starts a line"),
])
def test_a_malformed_region_is_refused_and_nothing_is_written(child_python, checkout, mistake, message):
    stale_doc(checkout)
    with open(checkout / "docs" / "performance.md", "a") as f:
        f.write(f"\n{mistake}\n")
    refused = refresh(child_python, checkout)
    assert refused.returncode == 2 and message in refused.stderr
    assert (checkout / "README.md").read_text() == (ROOT / "README.md").read_text()


def test_a_figure_that_no_doc_shows_is_refused(child_python, checkout):
    edit(checkout / "docs" / "performance.md", region(checkout, "docs/performance.md", "idle.torch"), "76 ms")
    refused = refresh(child_python, checkout, "--check")
    assert refused.returncode == 2 and "no doc shows the figures idle.torch" in refused.stderr


def test_a_run_without_pytorch_and_jax_shows_dashes_for_their_figures(child_python, checkout):
    def without_them(results):
        results["machine"].update(torch=None, jax=None)
        for row in results["sections"]["small_ops"]:
            row["recorded_vs_torch_grad"] = None

    edit_results(checkout, without_them)
    refreshed = refresh(child_python, checkout)
    assert refreshed.returncode == 0, refreshed.stderr
    assert re.search(r"no\sPyTorch,\sno\sJAX\.", region(checkout, "README.md", "run"))
    assert region(checkout, "README.md", "small_ops.torch.worst") == \
        "<!-- bench:small_ops.torch.worst -->-<!-- /bench -->"
