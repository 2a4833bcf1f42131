"""Sends UndefinedBehaviorSanitizer reports to the file UBSAN_OPTIONS names.

Loaded at start-up by every interpreter of the sanitizer build's environment
(scripts/test-sanitize.sh installs it with a .pth file).  The sanitizer
runtime, when loaded beside AddressSanitizer's, ignores log_path and writes
its reports to stderr, which the test runner's capture loses when the process
ends; this sets the path through the runtime's own call instead.
"""

import ctypes
import os


def _apply():
    paths = [opt[len("log_path="):] for opt in os.environ.get("UBSAN_OPTIONS", "").split(":")
             if opt.startswith("log_path=")]
    if paths:
        runtime = ctypes.CDLL("libubsan.so.1")
        runtime.__sanitizer_set_report_path(os.fsencode(paths[-1]))


_apply()
