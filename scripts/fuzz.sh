#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and
# runs each for a bounded time: ./scripts/fuzz.sh [seconds per target, default 60].
# A crash, a sanitizer report or a failed round trip fails the run; the input
# is left in build-fuzz/ as crash-*. TAVRIN_WERROR=ON makes warnings errors;
# TAVRIN_JOBS sets the parallel build jobs (default: the number of processors).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_FUZZ=ON -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}" >/dev/null
cmake --build "$root/build-fuzz" -j"${TAVRIN_JOBS:-$(nproc)}" --target json_fuzz response_fuzz
# Both targets at once, each for the whole time on a core of its own; each
# one's output goes to build-fuzz/<target>.log, shown when it is done.
for target in json response; do
  corpus="$root/build-fuzz/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  (cd "$root/build-fuzz" &&
    "./${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$target") \
    >"$root/build-fuzz/$target.log" 2>&1 &
  eval "pid_$target=$!"
done
failed=0
for target in json response; do
  eval "pid=\$pid_$target"
  # shellcheck disable=SC2154 # pid is assigned by the eval above
  if wait "$pid"; then outcome=passed; else outcome=FAILED; failed=1; fi
  cat "$root/build-fuzz/$target.log"
  echo "fuzz: $target $outcome"
done
exit "$failed"
