#!/usr/bin/env bash
# Build kestro with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own and run the tests of our own modules against
# it, the fuzzing included (the dependency-stack smoke tests, marker "stack",
# are left to the normal build: they test the pinned libraries, not our code).  Any sanitizer report
# ends the test process with an error, so it fails the run.  Extra arguments
# go to pytest.  --build-only (alone) builds and installs, and runs nothing:
# it leaves the normal environment to setup.sh, which must have made it (its
# build requirements are enough: setup.sh --build-requirements), so it may
# run beside scripts/setup.sh and scripts/test.sh (.ci/run does that).  Runs
# side by side take turns to build, and a build of the checkout as it stands
# is not done again (build-stamp.sh); each shard of a sharded run
# (KESTRO_TEST_SHARD, see tests/conftest.py) keeps its reports apart.
#
#   KESTRO_VENV            the normal environment (setup.sh makes it); its
#                          packages are the dependencies here too
#   KESTRO_SANITIZE_VENV   where the sanitized build is installed
#                          (default build/sanitize/venv)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-stamp.sh

build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
else
  bash scripts/setup.sh
fi
VENV="$(realpath "${KESTRO_VENV:-.venv}")"
SAN_VENV="${KESTRO_SANITIZE_VENV:-build/sanitize/venv}"

# One build at a time (runs side by side share it); none when the checkout's
# files are what the last install was built from (build-stamp.sh).
mkdir -p build/sanitize
exec 8>build/sanitize/build.lock
flock 8
if [ ! -x "$SAN_VENV/bin/python" ]; then
  echo "Creating virtual environment in $SAN_VENV"
  "$VENV/bin/python" -m venv --without-pip "$SAN_VENV"
fi
site=$("$SAN_VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
deps=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
built="$SAN_VENV/.kestro-build"
want_build=$(build_stamp "sanitize $VENV $(realpath "$SAN_VENV")")
if [ -z "$want_build" ] || [ "$(cat "$built" 2>/dev/null)" != "$want_build" ] \
    || [ -z "$(compgen -G "$site/kestro-*.dist-info")" ]; then
  rm -f "$built"
  # The dependencies come from the normal environment (with what its own .pth
  # files add); kestro itself is found first in this one's own site-packages.
  echo "import site; site.addsitedir('$deps')" > "$site/kestro-dependencies.pth"
  cp scripts/sanitize/ubsan_report_path.py "$site/"
  echo "import ubsan_report_path" > "$site/ubsan-report-path.pth"

  echo "Building kestro with sanitizers"
  export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
    --target "$site" --upgrade \
    --config-settings=build-dir=build/sanitize/{wheel_tag} \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.KESTRO_SANITIZE=ON \
    --config-settings=build.verbose=false .
  [ -z "$want_build" ] || echo "$want_build" > "$built"
else
  echo "kestro's sanitizer build is built from this checkout as it stands"
fi
flock -u 8
if $build_only; then
  exit 0
fi

# The interpreter is not instrumented, so the runtimes are loaded first: the
# undefined-behaviour one too, so that its options are read; the C++ runtime
# with them, or the address sanitizer cannot find the exception functions it
# wraps when a library that throws (TensorFlow) is loaded later.
runtime() { realpath "$(g++ -print-file-name="$1")"; }
LD_PRELOAD="$(runtime libasan.so):$(runtime libubsan.so):$(runtime libstdc++.so)"
export LD_PRELOAD
supp="$(pwd)/scripts/sanitize"
# Reports are written to files (the test runner's output capture would lose
# what a dying process writes to its stderr); any report fails the run.
shard="${KESTRO_TEST_SHARD:-}"
reports="$(pwd)/build/sanitize/reports${shard:+-${shard/\//-of-}}"
rm -rf "$reports"
mkdir -p "$reports"
# detect_leaks=0: the interpreter does not free everything at exit, so leak
# reports would be its own; leaks of our code are what tests/fuzz/refcheck.py
# looks for.  allocator_may_return_null=1 with max_allocation_size_mb and
# soft_rss_limit_mb: an absurd size asked for by a call (the fuzzing asks for
# them) fails with MemoryError, as the normal build's capped address space
# makes it fail, instead of being reported as a fault or exhausting the
# machine.
# The resident limit is a share of the memory free at the start (a quarter,
# within 2 to 8 GB), as the normal build's fuzzing caps itself: the fuzzing
# runs a child per processor, and a fixed 8 GB each let two runs side by side
# reach the kernel's out-of-memory killer on a 23 GB machine.
avail_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || echo 0)
rss_mb=$(( avail_mb / 4 ))
[ "$rss_mb" -ge 2048 ] || rss_mb=2048
[ "$rss_mb" -le 8192 ] || rss_mb=8192
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=2048:soft_rss_limit_mb=$rss_mb:halt_on_error=1:exitcode=86:log_path=$reports/asan:suppressions=$supp/asan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$reports/ubsan:suppressions=$supp/ubsan.supp"
# Every Python object its own allocation, so the sanitizer sees its bounds
# and its lifetime (the interpreter's pools would hide both).
export PYTHONMALLOC=malloc

# Half the normal fuzzing budget: a sanitized call costs several times more.
export KESTRO_FUZZ_CALLS="${KESTRO_FUZZ_CALLS:-1500}"
# A share of the sequences of the scene objects' classes run script code
# inside the calls (gc callbacks and finalizers at every allocation, see
# tests/fuzz/inside_calls.py): what such code frees under a native call is what this
# build sees.
export KESTRO_FUZZ_INSIDE_CALLS="${KESTRO_FUZZ_INSIDE_CALLS:-0.3}"

# The reference-count check is left to the normal build: counts do not depend
# on the instrumentation, and it needs the interpreter's own allocator
# (PYTHONMALLOC=malloc hides the memory-block count it reads).
status=0
"$SAN_VENV/bin/python" -m pytest -m "not stack" -p no:cacheprovider \
  --ignore=tests/fuzz/test_refcounts.py "$@" || status=$?
# A report is an error of either sanitizer; files holding only warnings
# (a refused absurd allocation, see above) are not.
failed=$(grep -lE "ERROR: AddressSanitizer|runtime error:" "$reports"/* 2>/dev/null || true)
for report in $failed; do
  echo "==== sanitizer report $report"
  cat "$report"
done
if [ -n "$failed" ]; then
  echo "FAILED: sanitizer reports above"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
