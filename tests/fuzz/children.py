"""Running the checks of each module in child processes, side by side.

The per-module checks (the fuzzing, the reference-count check) are batches:
a test file registers one with `batch(test_name, make)`, and once the run's
tests are collected, `start_batches` starts every batch whose tests were
selected, all on one pool of a worker per processor (or as many as
KESTRO_TEST_WORKERS says), in the background. The rest of the suite runs in
this process meanwhile; the session fixture that
hands a batch's results to its tests waits for them (`results`).

Every child gets its environment handed to it (`ENVIRONMENT`, taken when this
module is imported, before any test runs), never the live one: the tests
beside the batches change os.environ, and a child started by vfork from a
worker thread reads the parent's environment array while the main thread's
putenv may be moving it (exec then fails with EFAULT).
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import threading
import types

# The environment of every child, read once, in the main thread, while no
# other thread of the suite runs. run() reads its own copy: a test that
# replaces ENVIRONMENT (a read-only view) changes nothing for the children
# the background batches start meanwhile.
_TAKEN = dict(os.environ)
ENVIRONMENT = types.MappingProxyType(_TAKEN)


def run(argv, cwd, timeout=1800, env=None):
    """Runs this Python with argv in the folder cwd; env (default: the
    environment taken at import, ENVIRONMENT) is the child's whole
    environment."""
    return subprocess.run([sys.executable, *argv], cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout,
                          env=_TAKEN if env is None else env)


def crash_env(directory):
    """The environment for a child that is meant to fail: under the sanitizer
    build its reports go to `directory`, not among the run's own reports."""
    env = dict(ENVIRONMENT)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if env.get(name):
            env[name] += f":log_path={os.path.join(str(directory), name.lower())}"
    return env


def _workers(n, env=None):
    """Workers for n runs: one per processor, or KESTRO_TEST_WORKERS of env
    (default ENVIRONMENT; a machine shared with other work), never more
    than n."""
    return max(1, min(n, workers_setting(_TAKEN if env is None else env)))


def workers_setting(env):
    """KESTRO_TEST_WORKERS from env when it is a count of at least 1, else
    the number of processors."""
    text = env.get("KESTRO_TEST_WORKERS", "").strip()
    if text:
        try:
            count = int(text)
        except ValueError:
            raise ValueError(f"KESTRO_TEST_WORKERS must be a whole number, not {text!r}")
        if count < 1:
            raise ValueError(f"KESTRO_TEST_WORKERS must be at least 1, not {count}")
        return count
    return os.cpu_count() or 1


def run_each(make, keys, env=None):
    """{key: make(key)} with the calls run side by side, one per processor
    or as many as KESTRO_TEST_WORKERS of env (default ENVIRONMENT) says.
    A test gives the setting here rather than in ENVIRONMENT."""
    keys = list(keys)
    if not keys:
        return {}
    with concurrent.futures.ThreadPoolExecutor(_workers(len(keys), env)) as pool:
        futures = {key: pool.submit(make, key) for key in keys}
        return {key: f.result() for key, f in futures.items()}


def selected_in(items, test_name, param="module"):
    """The values of `param` of the collected tests named test_name."""
    return sorted({item.callspec.params[param] for item in items
                   if getattr(item, "originalname", None) == test_name
                   and hasattr(item, "callspec")})


def selected(request, test_name, param="module"):
    return selected_in(request.session.items, test_name, param)


# ---------------------------------------------------------------- batches

_batches = {}    # fixture name: (jobs(items) -> keys, make(key, folder) -> result)
_started = {}    # fixture name: {key: future}
_pool = None
_lock = threading.Lock()


def batch(fixture, jobs, make):
    """Registers the child runs whose results the session fixture named
    `fixture` hands to its tests: jobs(items) gives the keys of the runs the
    collected tests need, make(key, folder) runs one in a fresh folder."""
    _batches[fixture] = (jobs, make)


def _folder(tmp_path_factory, key):
    words = key if isinstance(key, tuple) else (key,)
    return str(tmp_path_factory.mktemp(re.sub(r"\W+", "_", "_".join(words)).strip("_")))


def _waits(item):
    return any(name in _batches for name in getattr(item, "fixturenames", ()))


def batches_last(items):
    """Moves the tests that read a batch's results to the end of the run (in
    place, keeping their order), so that the suite runs while they work."""
    items[:] = [item for item in items if not _waits(item)] + [
        item for item in items if _waits(item)]


def start_batches(items, tmp_path_factory):
    """Starts, in the background, the runs every registered batch needs for
    `items`, in the order registered."""
    global _pool
    with _lock:
        for fixture, (jobs, make) in _batches.items():
            keys = jobs(items)
            if not keys or fixture in _started:
                continue
            if _pool is None:
                _pool = concurrent.futures.ThreadPoolExecutor(_workers(sys.maxsize))
            # Every folder made here, before the workers run.
            _started[fixture] = {key: _pool.submit(make, key, _folder(tmp_path_factory, key))
                                 for key in keys}


def results(request, fixture, tmp_path_factory):
    """{key: result} of the batch: waited for when it was started, else run
    now (in a run whose collection hook did not start it)."""
    with _lock:
        futures = _started.get(fixture)
    if futures is not None:
        return {key: f.result() for key, f in futures.items()}
    jobs, make = _batches[fixture]
    # Every folder made here, before the workers run.
    folders = {key: _folder(tmp_path_factory, key) for key in jobs(request.session.items)}
    return run_each(lambda key: make(key, folders[key]), folders)


def stop_batches():
    """Drops the runs not yet begun (a session that ends early); the ones
    under way finish within their own time limits."""
    with _lock:
        if _pool is not None:
            _pool.shutdown(wait=False, cancel_futures=True)
