#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [BUILD_DIR] [SANITIZE] [CMAKE_ARGS...]
#   SANITIZE: "" | address,undefined | thread
#   KELVOE_BUILD_TARGET: build only that target (default: everything)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
sanitize=${2:-}
shift $(($# < 2 ? $# : 2))

"$root/scripts/setup.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVOE_SANITIZE="$sanitize" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${KELVOE_BUILD_TARGET:+--target "$KELVOE_BUILD_TARGET"}
