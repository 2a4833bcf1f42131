"""No call of any extension module leaves references behind (refcheck.py),
each module checked in a child process of its own, side by side."""

import os

import pytest

import children
import fuzzkit

pytestmark = pytest.mark.fuzz

HERE = os.path.dirname(os.path.abspath(__file__))
REFCHECK = os.path.join(HERE, "refcheck.py")


def check(module, cwd, *args):
    return children.run([REFCHECK, "--module", module, *args], cwd)


@pytest.fixture(scope="session")
def refcheck_runs(request, tmp_path_factory):
    # Made here, before the threads that make their folders in it race to make it.
    tmp_path_factory.getbasetemp()
    return children.run_each(
        lambda m: check(m, str(tmp_path_factory.mktemp(m.replace(".", "_")))),
        children.selected(request, "test_calls_leave_no_references"))


@pytest.mark.parametrize("module", fuzzkit.extension_modules())
def test_calls_leave_no_references(module, refcheck_runs):
    run = refcheck_runs[module]
    assert run.returncode == 0, run.stdout + run.stderr[-6000:]
    assert run.stdout.strip(), run.stderr[-6000:]  # the module has classes or functions
    assert "LEAK" not in run.stdout


def test_planted_leak_is_caught(tmp_path):
    """A function that keeps a reference to its argument per call is caught;
    the same function without the fault passes."""
    leaky = check("planted_faults", tmp_path, "--target", "leaks")
    assert leaky.returncode == 1, leaky.stdout + leaky.stderr
    assert "LEAK leaks(" in leaky.stdout and "over 600 calls" in leaky.stdout
    clean = check("planted_faults", tmp_path, "--target", "keeps_nothing")
    assert clean.returncode == 0, clean.stdout + clean.stderr
    assert "keeps_nothing: 2 cases (1 returning, 1 raising)" in clean.stdout
