#!/usr/bin/env bash
# Builds (installing what is missing) and runs the state-management demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
if [ -x "$root/build/examples/sm_demo/sm_demo" ]; then
  exec "$root/build/examples/sm_demo/sm_demo"
fi
echo "The demo arrives with the state-management node; nothing to run yet." >&2
