#!/usr/bin/env bash
# Builds (installing what is missing) and runs the state-management demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
exec "$root/build/examples/sm_demo/sm_demo"
