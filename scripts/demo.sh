#!/bin/sh
# The demo of the main job, without an account: installs and builds, starts
# the test platform on loopback with a scripted answer set, runs a sample
# batch of three expressions with the end-to-end build in demo-run/ (made
# afresh each time), and shows the results file; it fails when the batch
# did not save that file with its three records. The platform is stopped
# when the script ends, however it ends.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"

platform=""
stop_platform() {
  if [ -n "$platform" ]; then
    kill "$platform" 2>/dev/null || true
    tries=0
    while kill -0 "$platform" 2>/dev/null && [ "$tries" -lt 50 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
    kill -9 "$platform" 2>/dev/null || true
    wait "$platform" 2>/dev/null || true
    platform=""
  fi
}
trap stop_platform EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

work="$root/demo-run"
if [ -d "$work" ] && [ ! -L "$work" ]; then chmod -R u+rwX "$work" 2>/dev/null || true; fi
rm -rf "$work"
mkdir -p "$work"

# The platform writes its address and authority to a temporary name and
# renames it when whole: the final name, once there, is complete.
info="$work/.platform"
"$root/build/tavrin-demo-platform" "$info" </dev/null &
platform=$!
tries=0
while [ ! -f "$info" ]; do
  if ! kill -0 "$platform" 2>/dev/null; then
    echo "demo: the test platform ended before it was ready" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then
    echo "demo: the test platform did not start within 30 seconds" >&2
    exit 1
  fi
  sleep 0.1
done
api_root=$(sed -n 's/^root=//p' "$info")
ca_file=$(sed -n 's/^ca=//p' "$info")
rm -f "$info"
if [ -z "$api_root" ] || [ ! -f "$ca_file" ]; then
  echo "demo: the test platform gave no address or authority" >&2
  exit 1
fi

cat >"$work/account.json" <<'JSON'
{
  "username": "demo@example.com",
  "password": "demo-password"
}
JSON
cat >"$work/alphas.json" <<'JSON'
[
  {"regular": "rank(close - open)", "settings": {"decay": 4, "universe": "TOP1000"}, "type": "REGULAR"},
  {"regular": "ts_foo(volume, 5)"},
  {"regular": "-ts_delta(close, 5)", "settings": {"neutralization": "INDUSTRY", "truncation": 0.08}}
]
JSON

echo "== 演示平台: $api_root (本机回环, 测试证书)"
echo "== 工作目录: $work"
echo
cd "$work"
status=0
TAVRIN_API_ROOT="$api_root" TAVRIN_CA_FILE="$ca_file" "$root/build/tavrin-batch-e2e" || status=$?
echo
files=0
for f in "$work"/result/simulation_results-*.json; do
  [ -f "$f" ] || continue
  files=$((files + 1))
  echo "== 结果文件: $f"
  cat "$f"
  echo
done
[ "$status" -eq 0 ] || exit "$status"
# The batch shown must have saved one results file, with a record of each
# of its three expressions, in order.
if [ "$files" -ne 1 ]; then
  echo "demo: the batch saved $files results files, not one" >&2
  exit 1
fi
python3 - "$work/alphas.json" "$work"/result/simulation_results-*.json <<'PY'
import json
import sys

expressions = [a["regular"] for a in json.load(open(sys.argv[1], encoding="utf-8"))]
try:
    records = json.load(open(sys.argv[2], encoding="utf-8"))
except ValueError as e:
    sys.exit("demo: the results file is not JSON: %s" % e)
ok = isinstance(records, list) and all(
    isinstance(r, dict) and isinstance(r.get("status"), str) for r in records)
saved = [r.get("expression") for r in records] if ok else None
if saved != expressions:
    sys.exit("demo: the results file holds %r, not a record of each of %r" % (saved, expressions))
PY
