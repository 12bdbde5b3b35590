#!/bin/sh
# Builds the program and runs it in the caller's working directory.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
exec "$root/build/tavrin-batch"
