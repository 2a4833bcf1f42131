"""Running the checks of each module in child processes, side by side."""

import concurrent.futures
import os
import subprocess
import sys


def run(argv, cwd, timeout=1800, env=None):
    return subprocess.run([sys.executable, *argv], cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout, env=env)


def crash_env(directory):
    """The environment for a child that is meant to fail: under the sanitizer
    build its reports go to `directory`, not among the run's own reports."""
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if env.get(name):
            env[name] += f":log_path={os.path.join(str(directory), name.lower())}"
    return env


def run_each(make, keys):
    """{key: make(key)} with the calls run side by side, one per processor."""
    keys = list(keys)
    if not keys:
        return {}
    workers = max(1, min(len(keys), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {key: pool.submit(make, key) for key in keys}
        return {key: f.result() for key, f in futures.items()}


def selected(request, test_name, param="module"):
    """The values of `param` of the collected tests named test_name."""
    return sorted({item.callspec.params[param] for item in request.session.items
                   if getattr(item, "originalname", None) == test_name
                   and hasattr(item, "callspec")})
