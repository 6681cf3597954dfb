#!/usr/bin/env bash
# Installs what is missing, builds the core, its tools and the example
# plugins (everything `cmake --install build/run` installs), and runs the real
# core under the parent simulator until Ctrl-C.
#   scripts/run.sh [extra dvr-parent-sim options]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_BUILD_TESTS=OFF >build/run.configure.log 2>&1 ||
  { cat build/run.configure.log; exit 1; }
cmake --build build/run -j"$(nproc)"
echo "Running the core with the example plugins in build/run/examples; Ctrl-C stops it."
exec build/run/tools/parent-sim/dvr-parent-sim --core build/run/dvrcore --plugins build/run/examples "$@"
