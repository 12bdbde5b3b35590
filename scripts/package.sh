#!/bin/sh
# Builds the Debian package of tavrin-batch (a release build of its own in
# build-package/) and prints its path. TAVRIN_API_ROOT, when set, is the
# platform's address built into the program.
#   ./scripts/package.sh && sudo apt install ./build-package/tavrin-batch_*.deb
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Only the program is built: the package's install step does not ask for
# the whole tree (tests included).
set -- -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
[ -n "${TAVRIN_API_ROOT:-}" ] && set -- "$@" "-DTAVRIN_API_ROOT=$TAVRIN_API_ROOT"
cmake -S . -B build-package "$@"
cmake --build build-package -j"${TAVRIN_JOBS:-$(nproc)}" --target tavrin-batch
(cd build-package && cpack -G DEB)
ls "$PWD"/build-package/tavrin-batch_*.deb
