#!/bin/sh
# Builds and runs the whole test suite twice: a normal build in build/ and
# an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/;
# then the tests of the parallel mode (several simulations at once) under
# ThreadSanitizer in build-tsan/; then builds the fuzz targets with clang
# into build-fuzz/ and runs each for a short time (TAVRIN_FUZZ_SECONDS,
# default 20). Every build makes warnings errors. Any failure, warning or
# sanitizer report fails the run. TAVRIN_JOBS sets the parallel jobs
# (default: the number of processors).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TAVRIN_JOBS:-$(nproc)}
"$root/scripts/setup.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_WERROR=ON
cmake --build "$root/build" -j"$jobs"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
  -DTAVRIN_WERROR=ON
# Only what ctest runs: the tests and the programs they start.
cmake --build "$root/build-asan" -j"$jobs" --target tavrin_tests
# Each sanitizer ends a process with a status of its own (ASan 67, UBSan
# 68, TSan 66 below), never one the program gives (0-3, 128 + N):
# a child's report fails a test that only expects the program's status 1.
# The programs the tests start inherit these variables.
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=67 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=68 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs"

cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_TSAN=ON -DTAVRIN_WERROR=ON
# Only the executables that hold the Parallel tests, and what they run.
cmake --build "$root/build-tsan" -j"$jobs" --target tavrin_parallel_tests
# Every Parallel test of the normal build is built here too (a test
# executable left out would only show as <name>_NOT_BUILT, which -R skips).
parallel_tests() { ctest --test-dir "$1" -N -R Parallel | sed -n 's/^Total Tests: //p'; }
if [ "$(parallel_tests "$root/build-tsan")" != "$(parallel_tests "$root/build")" ]; then
  echo "test.sh: build-tsan lacks Parallel tests of build/: add their executable to" \
    "tavrin_parallel_tests (tests/CMakeLists.txt)" >&2
  exit 1
fi
TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -R Parallel

TAVRIN_WERROR=ON TAVRIN_JOBS="$jobs" "$root/scripts/fuzz.sh" "${TAVRIN_FUZZ_SECONDS:-20}"
