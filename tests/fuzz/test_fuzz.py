"""Every extension module of the package survives random call sequences
(see fuzz.py), each module fuzzed in a child process of its own, the
children run side by side.

KESTRO_FUZZ_SEED and KESTRO_FUZZ_CALLS (calls per class; a third of it per
function) change the seed and the budget; KESTRO_FUZZ_TIME_LIMIT the seconds
a module may take before its run stops starting new sequences.
"""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import children
import fuzz
import limits
import sequences
import targets
import values as fuzz_values

pytestmark = pytest.mark.fuzz

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.join(HERE, "fuzz.py")
MODULES = targets.extension_modules()
TIME_LIMIT = os.environ.get("KESTRO_FUZZ_TIME_LIMIT", "60")


class Run:
    def __init__(self, module, cwd, args=(), env=None):
        self.module = module
        self.log = os.path.join(cwd, "calls.py")
        proc = children.run([FUZZ, "--module", module, "--log", self.log,
                             "--time-limit", TIME_LIMIT, *args], cwd, env=env)
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def ok(self):
        return self.returncode == 0

    def last_sequence(self):
        """The lines of the sequence that was running when the run ended."""
        try:
            with open(self.log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        starts = [i for i, line in enumerate(lines) if line.startswith("# sequence ")]
        return lines[starts[-1]:] if starts else lines[-50:]

    def report(self):
        how = (f"killed by signal {-self.returncode}" if self.returncode < 0
               else f"exit status {self.returncode}")
        sequence = self.last_sequence()
        replay = ""
        if sequence and sequence[0].startswith("# sequence "):
            # "# sequence K of module.Target (seed S)"
            words = sequence[0].split()
            k, target, seed = words[2], words[4].rsplit(".", 1)[1], words[6].rstrip(")")
            replay = (f"replay: python {FUZZ} --module {self.module} "
                      f"--seed {seed} --target {target} --sequence {k}\n")
            if sequences.INSIDE_CALLS_OPTION in words:
                # "... --inside-calls F": the sequence ran code inside the calls,
                # whose points depend on what the target's earlier sequences
                # left made (caches): the target's run up to it replays it
                replay = (f"replay: python {FUZZ} --module {self.module} --seed {seed} "
                          f"--target {target} {' '.join(words[7:9])}  "
                          f"(stops at sequence {k}; with --sequence {k} alone its "
                          f"hooks may run elsewhere)\n")
        calls = "\n".join(sequence[-60:])
        if "log_path=" in os.environ.get("ASAN_OPTIONS", ""):
            replay += "(the sanitizer's report is printed at the end of the run)\n"
        return (f"fuzzing {self.module} failed ({how})\n{replay}"
                f"calls of the sequence (last one ran when it failed):\n"
                f"{textwrap.indent(calls, '    ')}\n"
                f"stderr:\n{self.stderr[-6000:]}")


children.batch("fuzz_runs",
               lambda items: children.selected_in(items, "test_module_survives_random_calls"),
               Run)


@pytest.fixture(scope="session")
def fuzz_runs(request, tmp_path_factory):
    """Every selected module's fuzzing, a child per module, side by side."""
    return children.results(request, "fuzz_runs", tmp_path_factory)


@pytest.mark.parametrize("module", MODULES)
def test_module_survives_random_calls(module, fuzz_runs):
    run = fuzz_runs[module]
    assert run.ok, run.report()
    # Every class and function of the module was called.
    assert f"{module} (seed" in run.stdout, run.stdout
    assert " 0 calls" not in run.stdout, run.stdout


def test_every_module_is_found():
    assert {"kestro.array_utils", "kestro.render.kobj", "kestro.render.panel",
            "kestro.analytics.kanalytics"} <= set(MODULES)
    assert not [m for m in MODULES if m.startswith("kestro.proto.")]


# The fuzzing must catch each kind of fault: planted_faults.py has a function
# per kind, that misbehaves only when given a float that is not finite.
@pytest.mark.parametrize("target,evidence", [
    ("crashes", "Segmentation fault"),
    ("hangs", "Timeout"),
    ("interrupts", "KeyboardInterrupt, which is not an Exception"),
    ("misuses_api", "SystemError"),
])
def test_planted_fault_is_caught_with_its_sequence(target, evidence, tmp_path):
    # The checks under test here, not the draws: a seed of their own, one that
    # draws the strike within the calls (KESTRO_FUZZ_SEED varies the fuzzing of
    # the package's modules; some seeds draw no such float in a thousand calls).
    run = Run("planted_faults", str(tmp_path),
              ["--target", target, "--calls", "1000", "--call-timeout", "1",
               "--long-job-timeout", "1", "--seed", str(fuzz.DEFAULT_SEED)],
              env=children.crash_env(tmp_path))
    assert not run.ok
    assert evidence in run.stderr
    report = run.report()
    assert f"--target {target} --sequence" in report and "--seed" in report
    last = [line for line in run.last_sequence() if not line.startswith("#")][-1]
    assert last.startswith(target) and ("nan" in last or "inf" in last), report

    # The printed sequence replays alone and fails the same way.
    replay = report.split("replay: python ", 1)[1].split("\n", 1)[0].split()
    again = subprocess.run([sys.executable, *replay[0:1], "--log", str(tmp_path / "again.py"),
                            "--call-timeout", "1", "--long-job-timeout", "1", *replay[1:]],
                           cwd=tmp_path, capture_output=True, text=True,
                           env=children.crash_env(tmp_path), timeout=120)
    assert again.returncode != 0 and evidence in again.stderr


def test_run_leaves_no_files_behind(tmp_path):
    """The calls write files under relative names (a snapshot serialized
    under a generated name, or a name drawn among the values): they land in
    the run's own folder, which goes with the run; the folder the run was
    started in holds only the log asked for."""
    where, temp = tmp_path / "cwd", tmp_path / "temp"
    where.mkdir()
    temp.mkdir()
    proc = children.run([FUZZ, "--module", "kestro.snapshot", "--calls", "100",
                         "--log", "calls.py"], str(where),
                        env={**children.ENVIRONMENT, "TMPDIR": str(temp)})
    assert proc.returncode == 0, proc.stderr
    calls = (where / "calls.py").read_text()
    assert ".serialize(" in calls  # the calls did write
    assert sorted(os.listdir(where)) == ["calls.py"]
    assert os.listdir(temp) == []


def test_sigterm_removes_the_runs_folder(tmp_path):
    """A run stopped by SIGTERM (a job scheduler, `timeout`) removes its
    folder as a run that ends does, and ends by the signal; as it went, it
    said on stderr which module, sequence and call count it was at."""
    temp = tmp_path / "temp"
    temp.mkdir()
    log, stderr = tmp_path / "calls.py", tmp_path / "stderr"
    with open(stderr, "w") as err:
        proc = subprocess.Popen(
            [sys.executable, FUZZ, "--module", "kestro.render.panel", "--calls", "100000",
             "--progress", "0", "--log", str(log)], cwd=tmp_path, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=err, env={**children.ENVIRONMENT, "TMPDIR": str(temp)})
    try:
        deadline = time.monotonic() + 300
        while "# sequence 3 " not in (log.read_text() if log.exists() else ""):
            assert proc.poll() is None, stderr.read_text()
            assert time.monotonic() < deadline, "no third sequence in 300 s"
            time.sleep(0.1)
        assert [f for f in os.listdir(temp) if f.startswith("kestro-fuzz-")]  # its folder
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(60) == -signal.SIGTERM, stderr.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert os.listdir(temp) == []
    assert log.read_text().splitlines()[-1] == "# stopped by SIGTERM"
    said = stderr.read_text()
    assert "fuzz: kestro.render.panel (module 1 of 1)" in said
    assert re.search(r"^fuzz: kestro\.render\.panel\.Panel sequence 3 of \d+, \d+ calls ", said,
                     re.MULTILINE), said


GB = limits.GB
BOTH = {"torch", "tensorflow"}


@pytest.mark.parametrize("available,loaded,calls", [
    (20 * GB, BOTH, limits.MEMORY_CEILING),   # a share of 20 GB, held to the ceiling
    (8 * GB, BOTH, 8 * GB * limits.MEMORY_SHARE),
    (2 * GB, BOTH, limits.MEMORY_FLOOR),      # little free: the floor
    (0, BOTH, limits.MEMORY_FLOOR),
    (None, BOTH, limits.MEMORY_CEILING),      # not to be read
    (8 * GB, {"torch"}, 8 * GB * limits.MEMORY_SHARE + limits.LIBRARY_SPACE["tensorflow"]),
    (8 * GB, set(), 8 * GB * limits.MEMORY_SHARE + sum(limits.LIBRARY_SPACE.values())),
])
def test_memory_headroom_is_a_share_of_the_free_memory(available, loaded, calls):
    """The calls get a share of the memory free at the start, within a floor
    and a ceiling; a library not yet loaded (which a call may load) gets the
    address space it reserves besides."""
    assert limits.memory_headroom(available, loaded) == int(calls)


def test_three_runs_side_by_side_fit_in_the_free_memory():
    """Three runs started together on a machine with 20 GB free, whose
    libraries are loaded, may take 20 GB at most among them (each used to
    get 8 GB: they met the kernel's out-of-memory killer, not MemoryError)."""
    assert 3 * limits.memory_headroom(20 * GB, BOTH) < 20 * GB
    assert 3 * limits.memory_headroom(6 * GB, BOTH) <= 6 * GB


def test_free_memory_is_read_from_meminfo(tmp_path):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text("MemTotal:       24682120 kB\nMemFree:  1000 kB\n"
                       "MemAvailable:   16000000 kB\nBuffers: 10 kB\n")
    assert limits.available_memory(str(meminfo)) == 16000000 * 1024
    meminfo.write_text("MemTotal:       24682120 kB\n")
    assert limits.available_memory(str(meminfo)) is None
    assert limits.available_memory(str(tmp_path / "none")) is None
    assert 0 < limits.available_memory() < os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="no cap under AddressSanitizer (it reserves terabytes)")
def test_memory_cap_is_what_the_process_holds_plus_the_headroom(tmp_path):
    probe = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, sys.argv[1])
        import limits
        limits.limit_memory()
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[0]) * resource.getpagesize()
        print(resource.getrlimit(resource.RLIMIT_AS)[0] - held,
              limits.memory_headroom(limits.available_memory(), sys.modules))
    """)
    proc = children.run(["-c", probe, HERE], tmp_path)
    assert proc.returncode == 0, proc.stderr
    left, headroom = map(int, proc.stdout.split())
    assert abs(left - headroom) < 256 << 20, (left, headroom)


def test_loading_a_large_library_is_no_hang(tmp_path):
    """A call that loads module after module for longer than the hang limit
    is making progress: the limit counts from the last module loaded."""
    run = Run("planted_faults", str(tmp_path),
              ["--target", "loads_slowly", "--calls", "300", "--call-timeout", "1"])
    assert run.ok, run.report()
    assert "slow_library" not in run.stderr


def test_value_pool_reaches_tensors_lying_lengths_and_stand_ins():
    """The random values include torch tensors (0-d, 1-d, 3-d, requiring
    grad), objects with only __getitem__ or a length that lies or raises,
    numbers whose conversion empties the lists holding them (alone, in a
    list, in a generator),
    empty arrays and NaN for any parameter, often (a wait given either once
    polled for ever), and, for model and loader parameters, stand-in models
    and loaders whose outputs are a bare tensor, a list, a tuple, a dict or
    None."""
    import math
    import random

    import torch

    values = fuzz_values.Values(random.Random(5))
    drawn = [values.value()[1] for _ in range(6000)]

    def empty_or_nan(v):
        if isinstance(v, np.ndarray):
            return v.size == 0 or (v.ndim == 0 and v.dtype.kind == "f" and np.isnan(v))
        return isinstance(v, (float, np.floating)) and math.isnan(v)

    for name in ["timeout", "x", "model"]:
        for_name = [values.value_for(name)[1] for _ in range(2000)]
        found = [v for v in for_name if empty_or_nan(v)]
        assert len(found) >= 0.04 * len(for_name) * (0.5 if name == "model" else 1), name
    kinds = {(type(v).__name__, v.dtype.kind if isinstance(v, np.ndarray) else None)
             for v in drawn if empty_or_nan(v)}
    assert kinds >= {("float", None), ("float64", None), ("float32", None),
                     ("ndarray", "f"), ("ndarray", "O"), ("ndarray", "i")}
    # NaN asks for no long job: a call that runs on with it is a hang
    assert not limits.asks_for_long_job([float("nan")])
    assert not limits.asks_for_long_job([np.full(3, np.nan)])
    assert limits.asks_for_long_job([np.array([np.nan, np.inf])])

    tensors = [v for v in drawn if isinstance(v, torch.Tensor)]
    assert {t.dim() for t in tensors} >= {0, 1, 3, 4}
    assert any(t.requires_grad for t in tensors) and not all(t.requires_grad for t in tensors)
    kinds = {type(v).__name__ for v in drawn}
    assert kinds >= {"LenSaysHuge", "LenSaysNone", "OnlyGetitem", "RaisesMidIteration",
                     "LyingLen", "HugeLen", "RaisesOnLen", "RaisesOnIter", "RaisesOnGetitem",
                     "RaisesOnBool", "RaisesOnIndex", "StandInModel", "EmptiesItsHolders"}
    assert any(type(v) is list and any(type(i).__name__ == "EmptiesItsHolders" for i in v)
               for v in drawn)
    assert any(type(v).__name__ == "generator" for v in drawn)

    models = [values.value_for("model")[1] for _ in range(400)]
    x = torch.rand(2, 3, 8, 8)
    outputs = {}
    for m in models:
        if type(m).__name__ == "StandInModel":
            out = m(x)
            outputs.setdefault((m.kind, type(out).__name__), out)
    assert set(outputs) == {(k, t) for k in ["classifier", "detector"]
                            for t in ["Tensor", "list", "tuple", "dict", "NoneType"]}
    assert outputs["detector", "Tensor"].shape == (2, 4, 8)
    assert outputs["classifier", "tuple"][0].shape == (2, 8)

    loaders = [v for text, v in (values.value_for("train_loader") for _ in range(400))
               if text.startswith("fz.loader")]
    assert {type(batch).__name__ for batches in loaders for batch in batches} == {
        "tuple", "list", "dict", "Tensor", "NoneType"}


def test_methods_called_through_the_class_reach_stand_in_schemas():
    """The self of a method called through its class is now and then a scene
    object whose message's descriptors chain new types without end; its
    send reads that schema (and is refused when it nests too deep or
    reaches too many types)."""
    import random

    from kestro.render.kobj import Kobj

    values = fuzz_values.Values(random.Random(5))
    drawn = [values.self_value() for _ in range(300)]
    stand_ins = {text: v for text, v in drawn if text in fuzz_values.SCENE_STAND_INS}
    assert set(stand_ins) == set(fuzz_values.SCENE_STAND_INS)
    for text, obj in stand_ins.items():
        if text == "fz.endless_schema()":
            Kobj.update(obj)
            assert obj.socket.sent
        else:
            with pytest.raises(ValueError, match="levels deep|message types"):
                Kobj.update(obj)
