"""The children of the background batches start with an environment of their
own, whatever the tests running beside them do to os.environ."""

import os
import textwrap
import threading
import time

import pytest

import children

HERE = os.path.dirname(os.path.abspath(__file__))
PRINT_PROBE = "import os; print(os.environ.get('KESTRO_CHILD_PROBE'))"

# One thread grows and shrinks os.environ (the array putenv reallocates)
# while eight start children the way the batches do: with the inherited
# environment about one start in six failed with EFAULT here. Run in a
# process of its own, so that no thread of the suite reads an environment
# that is being moved.
CHURN = textwrap.dedent("""
    import os, sys, threading
    sys.path.insert(0, sys.argv[1])
    import children

    stop = threading.Event()
    names = [f"KESTRO_CHURN_{k}" for k in range(64)]

    def churn():
        while not stop.is_set():
            for name in names:
                os.environ[name] = "x"
            for name in names:
                del os.environ[name]

    def starts(_):
        codes = []
        for _ in range(25):
            try:
                codes.append(children.run(["-S", "-c", "0"], ".", timeout=120).returncode)
            except OSError as e:
                codes.append(repr(e))
        return codes

    churner = threading.Thread(target=churn)
    churner.start()
    try:
        runs = children.run_each(starts, range(8))
    finally:
        stop.set()
        churner.join()
    print(sorted(set(c for codes in runs.values() for c in codes), key=str))
""")


def test_child_environment_is_taken_before_the_tests(monkeypatch, tmp_path):
    monkeypatch.setenv("KESTRO_CHILD_PROBE", "set by a test")
    assert children.run(["-c", PRINT_PROBE], tmp_path).stdout.strip() == "None"
    given = children.run(["-c", PRINT_PROBE], tmp_path, env={**children.ENVIRONMENT,
                                                              "KESTRO_CHILD_PROBE": "given"})
    assert given.stdout.strip() == "given"


def test_children_keep_the_environment_taken_whatever_a_test_replaces(monkeypatch, tmp_path):
    """A test that replaces the module's ENVIRONMENT (or writes into it) does
    not hand its environment to the children the background batches start
    meanwhile (a sanitized child started without LD_PRELOAD cannot run)."""
    with pytest.raises(TypeError):
        children.ENVIRONMENT["KESTRO_CHILD_PROBE"] = "written"
    monkeypatch.setattr(children, "ENVIRONMENT", {"KESTRO_CHILD_PROBE": "replaced"})
    got = children.run(["-c", "import os; print(os.environ.get('KESTRO_CHILD_PROBE'), "
                              "'PATH' in os.environ)"], tmp_path)
    assert got.stdout.split() == ["None", "True"]


def test_children_start_from_threads_while_the_environment_changes(tmp_path):
    # eight threads whatever KESTRO_TEST_WORKERS says: fewer seldom meet the fault
    env = {k: v for k, v in children.ENVIRONMENT.items() if k != "KESTRO_TEST_WORKERS"}
    proc = children.run(["-c", CHURN, HERE], tmp_path, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "[0]"


@pytest.mark.parametrize("setting,workers", [
    (None, os.cpu_count()), ("", os.cpu_count()), ("1", 1), (" 3 ", 3), ("0", ValueError),
    ("-2", ValueError), ("two", ValueError), ("1.5", ValueError),
])
def test_workers_setting(setting, workers):
    env = {} if setting is None else {"KESTRO_TEST_WORKERS": setting}
    if workers is ValueError:
        with pytest.raises(ValueError, match="KESTRO_TEST_WORKERS"):
            children.workers_setting(env)
    else:
        assert children.workers_setting(env) == workers


def test_pool_runs_as_many_side_by_side_as_the_setting_says():
    """Two at once: a job waits (a minute at most) until two have run side
    by side, so that the count does not rest on the second thread being
    scheduled within the first job's time on a busy machine."""
    cond = threading.Condition()
    running, most = [0], [0]

    def job(_):
        with cond:
            running[0] += 1
            most[0] = max(most[0], running[0])
            cond.notify_all()
            cond.wait_for(lambda: most[0] >= 2, timeout=60)
        time.sleep(0.05)
        with cond:
            running[0] -= 1

    children.run_each(job, range(6), env={"KESTRO_TEST_WORKERS": "2"})
    assert most[0] == 2
