#!/bin/sh
# The demo of the main job, without an account: installs and builds, starts
# the test platform on loopback with a scripted answer set, runs a sample
# batch of three expressions with the end-to-end build in demo-run/, and
# shows the results file.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"

work="$root/demo-run"
rm -rf "$work"
mkdir -p "$work"
info="$work/.platform"
"$root/build/tavrin-demo-platform" >"$info" &
platform=$!
trap 'kill "$platform" 2>/dev/null || true' EXIT INT TERM

tries=0
while [ "$(wc -l <"$info")" -lt 2 ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "demo: the test platform did not start" >&2
    exit 1
  fi
  sleep 0.1
done
api_root=$(sed -n 's/^root=//p' "$info")
ca_file=$(sed -n 's/^ca=//p' "$info")
rm -f "$info"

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
for f in "$work"/result/simulation_results-*.json; do
  echo "== 结果文件: $f"
  cat "$f"
  echo
done
exit "$status"
