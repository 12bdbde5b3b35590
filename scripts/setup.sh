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
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# The report page's checkers for the tests (axe-core, html-validate): the
# exact versions of testing/web/package-lock.json from the npm registry,
# installed again only when the lock file changed. Node and npm come from
# Debian where the machine has none.
web="$(cd "$(dirname "$0")/.." && pwd)/testing/web"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: installing nodejs npm"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json"; then
  echo "setup: installing the page's checkers into testing/web/node_modules"
  if (cd "$web" && npm ci --no-audit --no-fund --loglevel=error); then
    cp "$web/package-lock.json" "$web/node_modules/.installed-lock.json"
  else
    # The program and its demo need none of them; the test of the page says so.
    echo "setup: the page's checkers could not be installed (npm ci in testing/web)" >&2
  fi
fi
