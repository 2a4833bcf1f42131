"""Random call sequences against the package's extension modules.

Every class and function that a module defines is called with random values,
ordinary and hostile, in seeded sequences.  A call may return or raise an
ordinary exception (an ``Exception`` other than ``SystemError``, which means
the interpreter's API was misused); anything else fails the run: a crash, an
abort, a hang past the per-call limit, ``SystemError``, an exception outside
the ``Exception`` family, or an error the interpreter could not raise.  A
call given a huge count, size or duration (range(10**30) steps, a sleep of
1e308 seconds) may run for ever by right: it is cut short after a few seconds
and counted, not failed; waits (time.sleep) return at once, on a clock
(time.monotonic) that moves on as if they had waited.

A scene object (a subclass of kestro.render.kobj.Kobj) is also handled as
a script handles it, now and then between the calls (MessageSteps): writes
into its message through `proto` and through parts of it kept for later,
and sends on the recording connection that are checked: the frame is the
message as it stood at the send, copy is what was sent, and a kept part
that reaches into the message keeps the object in it. A check that fails
fails the run as a crash does.

With --inside-calls F (or KESTRO_FUZZ_INSIDE_CALLS), a share F of the
sequences of a scene object's class run script code inside the calls
(InsideCalls): the collector runs at every allocation, and its callbacks and
the finalizers of garbage cycles read, assign and delete `copy`, read and
write `proto`, keep parts of it, send again and clone the objects in play;
an object also streams to an engine stand-in (Peer), whose `copy` is read
after its sends.  A write made through a message taken inside a checked
send must reach the object as it would on plain protobuf.

Each call is written to the log (Python lines) before it runs, so the
sequence that led to a crash can be read back and replayed:

    python tests/fuzz/fuzz.py --module kestro.render.panel --seed 7
    python tests/fuzz/fuzz.py --module kestro.render.panel --seed 7 \\
        --target Panel --sequence 12            # replay one sequence
    python tests/fuzz/fuzz.py --all --calls 200000   # a long run by hand

Run it in a child process (tests/fuzz/test_fuzz.py does): a crash ends the
process that runs it.  The calls run in a folder of the run's own (what they
write with a relative path lands there), removed when the run ends, also by
Ctrl-C or SIGTERM; the log is written where --log says, relative to the
folder the run was started in.  The run says on stderr where it is (the
module, the sequence, the calls so far) every --progress seconds.

This file is the command line; the rest, each readable alone:

    runner.py          the runner of each call: its log, watchdog and verdict
    sequences.py       the sequences of calls of a module's targets
    message_steps.py   the message steps and the checked send
    message_writes.py  writes into a message and parts of it, drawn from its schema
    inside_calls.py    the script code run inside the calls
    peer.py            the engine stand-in (a program of its own)
    values.py          the values drawn, as expressions (hostile.py,
                       torch_stand_ins.py: the values themselves; fz.py: the
                       names the log's expressions use)
    session.py         what a sequence works on; the constructor search
    targets.py         the package's extension modules and what they define
    limits.py          the bounds of a call: memory, time, waits, descriptors
"""

import argparse
import faulthandler
import os
import shutil
import signal
import sys
import tempfile
import traceback
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from limits import make_waits_short, protect_std_streams, real_monotonic  # noqa: E402
from peer import Peer  # noqa: E402  (also the log's `fuzz.Peer.address()`)
from runner import CALL_TIMEOUT, LONG_JOB_TIMEOUT, Failure, Log, Runner  # noqa: E402
from sequences import INSIDE_CALLS_OPTION, SEQUENCE_LENGTH, Progress, fuzz_module  # noqa: E402
from targets import extension_modules  # noqa: E402

DEFAULT_SEED = 20240611
DEFAULT_CALLS = 3000      # per class; a function gets a third (it has no state to explore)
PROGRESS_EVERY = 10.0     # seconds between two lines of progress on stderr


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="dotted module name (repeatable)")
    parser.add_argument("--all", action="store_true", help="every extension module")
    parser.add_argument("--seed", type=int,
                        default=int(os.environ.get("KESTRO_FUZZ_SEED", DEFAULT_SEED)))
    parser.add_argument("--calls", type=int,
                        default=int(os.environ.get("KESTRO_FUZZ_CALLS", DEFAULT_CALLS)),
                        help="calls per class (a third of it per function)")
    parser.add_argument("--sequence-length", type=int, default=SEQUENCE_LENGTH)
    parser.add_argument("--time-limit", type=float, default=None,
                        help="seconds per module after which no new sequence starts")
    parser.add_argument("--call-timeout", type=float, default=CALL_TIMEOUT)
    parser.add_argument("--long-job-timeout", type=float, default=LONG_JOB_TIMEOUT,
                        help="the call timeout of a call given a huge number")
    parser.add_argument("--target", help="only this class or function")
    parser.add_argument("--sequence", type=int, help="only this sequence (replay)")
    parser.add_argument("--log", help="file the calls are written to before they run")
    parser.add_argument(INSIDE_CALLS_OPTION, type=float,
                        default=float(os.environ.get("KESTRO_FUZZ_INSIDE_CALLS", 0)),
                        help="share of the sequences of a scene object's class that run "
                             "script code inside the calls (gc callbacks, finalizers)")
    parser.add_argument("--progress", type=float, default=PROGRESS_EVERY, metavar="SECONDS",
                        help="seconds between two lines of progress on stderr (besides one "
                             "per module; 0: one per sequence)")
    opts = parser.parse_args(argv)
    modules = extension_modules() if opts.all else opts.module
    if not modules:
        parser.error("give --module or --all")

    out, err = protect_std_streams()
    faulthandler.enable(err)
    warnings.simplefilter("ignore")
    make_waits_short()
    log = Log(opts.log and os.path.abspath(opts.log))
    start_folder = os.getcwd()
    folder = tempfile.mkdtemp(prefix="kestro-fuzz-")
    os.chdir(folder)
    signal.signal(signal.SIGTERM, _stop(start_folder, folder, log, err))
    try:
        return run_modules(opts, modules, log, out, err)
    finally:
        Peer.stop()
        os.chdir(start_folder)
        shutil.rmtree(folder, ignore_errors=True)


def _stop(start_folder, folder, log, err):
    """A SIGTERM handler (a job scheduler's stop, `timeout`): the run's folder
    goes, as when the run ends or is interrupted, and the process ends by
    the signal. It ends there, in whatever the calls were doing: a call
    cannot be told to stop, and the calls run no cleanup of their own."""

    def stop(signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        log.line("# stopped by SIGTERM")
        os.chdir(start_folder)
        shutil.rmtree(folder, ignore_errors=True)
        print(f"fuzz: stopped by SIGTERM, {folder} removed", file=err, flush=True)
        os.kill(os.getpid(), signum)  # the engine stand-in ends with its input

    return stop


def run_modules(opts, modules, log, out, err):
    runner = Runner(log, opts.call_timeout, err, opts.long_job_timeout)
    progress = Progress(err, opts.progress)
    try:
        for index, module_name in enumerate(modules):
            progress.module(module_name, index, len(modules))
            start = real_monotonic()
            deadline = start + opts.time_limit if opts.time_limit else None
            lines = fuzz_module(runner, module_name, opts.seed, opts.calls, opts.sequence_length,
                                deadline, opts.target, opts.sequence, opts.inside_calls,
                                progress)
            print(f"{module_name} (seed {opts.seed}, {real_monotonic() - start:.1f} s)", file=out)
            for text in lines:
                print("  " + text, file=out)
    except Failure as e:
        log.line(f"# FAILED: {e}")
        print(f"FAILED: {e}\nseed {opts.seed}", file=err)
        traceback.print_exc(file=err)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
