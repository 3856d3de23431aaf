#!/usr/bin/env bash
# Runs the engine under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, and exits non-zero when a test fails or a sanitizer reports
# anything.
#
#  1. The C++ tests, built in build/sanitize.
#  2. The raw-module property and reliability tests of tests/python, against
#     a sanitized _lumovex_bindings built in build/sanitize-py: the generated
#     inputs (empty, strided, non-finite...) reach corners no fixed test does.
#
#   scripts/run_sanitizers.sh                        both parts
#   scripts/run_sanitizers.sh --cpp-only             only part 1
#   scripts/run_sanitizers.sh --gtest_filter='FailedRun.*'   arguments go to the C++ tests
#   LUMOVEX_TEST_GLOB='reliability*_test.cpp'        which tests/cpp files to build
#   LUMOVEX_PYTEST_MARK=slow                         part 2 with the 10,000-example run
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON_PART=1
if [[ "${1:-}" == "--cpp-only" ]]; then
  PYTHON_PART=0
  shift
fi
JOBS="${LUMOVEX_BUILD_JOBS:-2}"

# Debug information for readable stacks; -O1 keeps the run time reasonable
# without folding away the accesses the sanitizers must see.
configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DLUMOVEX_SANITIZE=ON "${@:2}"
}

# Every check is fatal and the process then exits non-zero (UBSan through
# -fno-sanitize-recover, ASan through halt_on_error, LSan at exit). The report
# text is scanned as well, so that a report can never pass with a zero status.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:print_stacktrace=1:\
detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:\
strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="report_objects=1"
REPORT='runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: UndefinedBehaviorSanitizer|AddressSanitizer: CHECK failed'

status=0
# Runs "$@" with its standard error also written to log $1; fails on a
# non-zero exit or on any sanitizer report in the log.
checked() {
  local log="$1" code=0
  shift
  "$@" 2> >(tee "$log" >&2) || code=$?
  wait  # for tee to finish writing the log
  if grep -qE "$REPORT" "$log"; then
    echo "run_sanitizers: a sanitizer reported a problem (see above, or $log)" >&2
    [[ $code -ne 0 ]] || code=1
  fi
  [[ $code -eq 0 ]] || status=$code
}

configure build/sanitize -DLUMOVEX_BUILD_TESTS=ON \
  -DLUMOVEX_TEST_GLOB="${LUMOVEX_TEST_GLOB:-*_test.cpp}"
cmake --build build/sanitize -j "$JOBS"
checked build/sanitize/sanitizer-stderr.log build/sanitize/lumo_vex_tests --gtest_color=no "$@"

if [[ $PYTHON_PART -eq 1 ]]; then
  configure build/sanitize-py -DLUMOVEX_BUILD_PYTHON=ON \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)"
  cmake --build build/sanitize-py -j "$JOBS"
  # The interpreter is not instrumented: the ASan runtime must be loaded
  # first, and libstdc++ with it so that ASan can intercept C++ throws. The
  # interpreter's own allocations at exit are not ours, hence no leak check.
  # The soak test is left out: ASan's quarantine holds freed memory on purpose.
  # -s keeps the output of an aborting sanitizer from vanishing in pytest's
  # capture.
  checked build/sanitize-py/sanitizer-stderr.log env \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}" \
    PYTHONPATH="$PWD/build/sanitize-py${PYTHONPATH:+:$PYTHONPATH}" \
    python3 -m pytest -q -s -p no:cacheprovider -m "${LUMOVEX_PYTEST_MARK:-not slow}" \
    tests/python/test_properties.py tests/python/test_reliability.py \
    -k "not estimators and not resident_memory"
fi

if [[ $status -eq 0 ]]; then
  echo "run_sanitizers: clean (ASan, UBSan, LSan)"
else
  echo "run_sanitizers: FAILED (exit $status)" >&2
fi
exit "$status"
