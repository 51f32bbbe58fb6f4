#!/usr/bin/env bash
# Builds (installing what is missing) and runs the state-management demo.
# Only the demo and what it links are built; the tests are test.sh's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
KELVOE_BUILD_TARGET=sm_demo "$root/scripts/build.sh" "$root/build"
exec "$root/build/examples/sm_demo/sm_demo"
