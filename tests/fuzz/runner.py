"""The runner of the calls: each call is written to the log before it runs,
watched for a hang, cut short when it was given a huge number and runs
long, and judged by how it ends (``Runner.call``).

A call may return or raise an ordinary exception (an ``Exception`` other
than ``SystemError``, which means the interpreter's API was misused);
anything else raises ``Failure``: ``SystemError``, an exception outside the
``Exception`` family, an error the interpreter could not raise, or a fault
found by code run inside the call. A crash, an abort or a hang ends the
process (the watchdog, faulthandler, writes every thread's stack first).
"""

import faulthandler
import os
import sys
import traceback

import limits

CALL_TIMEOUT = 60.0       # seconds; a call that takes longer is a hang (counted from
                          # the last module it loaded: a first call may import a large
                          # library, for minutes under the sanitizer on a busy machine)
LONG_JOB_CUT = 3.0        # seconds after which a call given a huge number is cut short
LONG_JOB_TIMEOUT = 240.0  # seconds such a call may take before it is a hang: the cut
                          # reaches only Python code, and one native call given a huge
                          # count (numpy's arange of 2 * 10**8 values) runs on until it
                          # returns, a minute and more on a busy machine


class Failure(Exception):
    """A call ended in a way no call of ours may end."""


class Log:
    """Lines written straight to a file, so they survive a crash."""

    def __init__(self, path):
        self.fd = (limits.out_of_reach(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644))
                   if path else None)

    def line(self, text):
        if self.fd is not None:
            os.write(self.fd, (text + "\n").encode("utf-8", "backslashreplace"))


class Runner:
    def __init__(self, log, call_timeout, err, long_job_timeout=LONG_JOB_TIMEOUT):
        self.log = log
        self.err = err  # where the watchdog writes
        self.call_timeout = call_timeout
        self.long_job_timeout = long_job_timeout
        self.calls = 0
        self.raised = 0
        self.cut = 0
        self.unraisable = []
        sys.unraisablehook = lambda info: self.unraisable.append(
            "".join(traceback.format_exception(info.exc_type, info.exc_value, info.exc_traceback))
            + f"(while: {info.err_msg} {info.object!r:.200})")
        self.limit = None  # the running call's hang limit, None between calls
        self.inside = None  # the InsideCalls of the running sequence, if any
        sys.meta_path.insert(0, _Rearm(self))

    def arm(self):
        """(Re)starts the hang watchdog of the running call."""
        if self.limit is not None:
            faulthandler.dump_traceback_later(self.limit, exit=True, file=self.err)

    def call(self, line, thunk, values=()):
        """Runs thunk() as the call written `line`; (True, result) or (False, None).

        values: the arguments.  When one of them may ask for a long job (a
        huge count or duration, see limits.asks_for_long_job), a call still
        running after LONG_JOB_CUT seconds is cut short, which is no fault, and
        it counts as a hang only after LONG_JOB_TIMEOUT (a native call cannot be
        cut); any other call gets CALL_TIMEOUT before it counts as a hang."""
        self.log.line(line)
        self.calls += 1
        long_job = limits.asks_for_long_job(values)
        self.limit = (max(self.call_timeout, self.long_job_timeout) if long_job
                      else self.call_timeout)
        self.arm()
        inside = self.inside
        try:
            try:
                with limits.cut_after(LONG_JOB_CUT if long_job else None):
                    if inside is None:
                        return True, thunk()
                    with inside.during_call(line):
                        return True, thunk()
            except limits.CallCut:
                if not long_job:
                    raise
                self.cut += 1
                return False, None
        except SystemError as e:
            raise Failure(f"SystemError (misuse of the interpreter's API): {e!r}") from e
        except Exception:
            self.raised += 1
            return False, None
        except BaseException as e:
            raise Failure(f"raised {type(e).__name__}, which is not an Exception: {e!r}") from e
        finally:
            self.limit = None
            faulthandler.cancel_dump_traceback_later()
            if self.unraisable:
                raise Failure("error the interpreter could not raise:\n" + self.unraisable[0])
            if inside is not None and inside.failure:
                raise Failure(inside.failure)


class _Rearm:
    """An import finder that finds nothing: asked for every module about to
    be loaded, it restarts the running call's watchdog, so that loading a
    large library (thousands of modules) is progress, not a hang."""

    def __init__(self, runner):
        self.runner = runner

    def find_spec(self, name, path=None, target=None):
        self.runner.arm()
        return None
