#!/usr/bin/env bash
# Builds (installing what is missing) and runs every test.
#   scripts/test.sh [BUILD_DIR] [SANITIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
"$root/scripts/build.sh" "$dir" "${2:-}" -DBUILD_TESTING=ON
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
