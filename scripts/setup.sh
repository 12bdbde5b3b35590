#!/bin/sh
# Installs, from Debian's packages, everything the build, the tests (Chromium
# renders the report's page; groff the manual page; bash, zsh and fish load
# the completions; dpkg-dev finds the package's dependencies and file is what
# cpack's DEB generator needs; lintian, mandoc and shellcheck check the
# package, the manual page and the scripts), the demo, the benchmark and the
# fuzzers need. Idempotent: when every package is
# present it only asks dpkg and returns.
set -eu

PACKAGES="cmake g++ make pkg-config ca-certificates openssl curl python3 time
libcurl4-openssl-dev libcli11-dev googletest libgtest-dev
libcpp-httplib-dev libssl-dev libsqlite3-dev sqlite3 clang libclang-rt-14-dev chromium
groff-base zsh fish dpkg-dev file lintian mandoc shellcheck"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "setup: installing$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
