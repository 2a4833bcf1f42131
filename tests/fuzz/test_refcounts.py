"""No call of any extension module leaves references behind (refcheck.py),
each module checked in a child process of its own, side by side, and the
check's verdict is the same on a machine too busy to repeat calls often."""

import os

import pytest

import children
import targets

pytestmark = pytest.mark.fuzz

HERE = os.path.dirname(os.path.abspath(__file__))
REFCHECK = os.path.join(HERE, "refcheck.py")

# Every call timed as a second long, as on a busy machine: first looks at
# the fewest calls, whose low thresholds lie below what is no leak.
SLOW = ("--timed-as", "1")
# Modules whose first looks at the fewest calls find what is no leak: small
# ints counted as they are read, objects torch and TensorFlow make once.
SLOW_MODULES = ["kestro.load", "kestro.render.mesh", "kestro.explain.keras.keras_tools",
                "kestro.explain.torch.algorithms.darknet.saliency_darknet"]


def planted(target, timing=()):
    return ("planted_faults", "--target", target, *timing)


def jobs(items):
    """The (module, *arguments) of every check the collected tests need."""
    jobs = [(m,) for m in children.selected_in(items, "test_calls_leave_no_references")]
    jobs += [(m, *SLOW) for m in children.selected_in(items, "test_slow_machine_no_false_leak")]
    for timing in children.selected_in(items, "test_planted_leak_is_caught", "timing"):
        jobs += [planted("leaks", timing), planted("keeps_nothing", timing)]
    if any(getattr(item, "originalname", None) == "test_waiting_call_gets_its_cases"
           for item in items):
        jobs.append(planted("waits"))
    return jobs


children.batch("refcheck_runs", jobs,
               lambda job, folder: children.run([REFCHECK, "--module", *job], folder))


@pytest.fixture(scope="session")
def refcheck_runs(request, tmp_path_factory):
    """{(module, *arguments): run} of every check the selected tests need,
    a child per check, side by side."""
    return children.results(request, "refcheck_runs", tmp_path_factory)


@pytest.mark.parametrize("module", targets.extension_modules())
def test_calls_leave_no_references(module, refcheck_runs):
    run = refcheck_runs[(module,)]
    assert run.returncode == 0, run.stdout + run.stderr[-6000:]
    assert run.stdout.strip(), run.stderr[-6000:]  # the module has classes or functions
    assert "LEAK" not in run.stdout


@pytest.mark.parametrize("module", SLOW_MODULES)
def test_slow_machine_no_false_leak(module, refcheck_runs):
    run = refcheck_runs[(module, *SLOW)]
    assert run.returncode == 0, run.stdout + run.stderr[-6000:]
    assert run.stdout.strip() and "LEAK" not in run.stdout, run.stderr[-6000:]


@pytest.mark.parametrize("timing", [(), SLOW], ids=["as-timed", "slow-machine"])
def test_planted_leak_is_caught(timing, refcheck_runs):
    """A function that keeps a reference to its argument per call is caught,
    with the full count of calls however fast the machine; the same function
    without the fault passes."""
    leaky = refcheck_runs[planted("leaks", timing)]
    assert leaky.returncode == 1, leaky.stdout + leaky.stderr
    assert "LEAK leaks(" in leaky.stdout and "over 600 calls" in leaky.stdout
    if timing:
        assert "first looks measured again with 200 calls" in leaky.stdout
    clean = refcheck_runs[planted("keeps_nothing", timing)]
    assert clean.returncode == 0, clean.stdout + clean.stderr
    assert "keeps_nothing: 2 cases (1 returning, 1 raising)" in clean.stdout


def test_waiting_call_gets_its_cases(refcheck_runs):
    """A function whose first call waits out its default timeout (for an
    answer that never comes) is cut short, and its quick calls are checked."""
    run = refcheck_runs[planted("waits")]
    assert run.returncode == 0, run.stdout + run.stderr
    assert "waits: 2 cases (1 returning, 1 raising)" in run.stdout
