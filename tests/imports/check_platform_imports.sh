#!/usr/bin/env bash
# Prints, for each library, the dynamic symbols it needs that the platform's
# libraries define, and fails when one of them is not in NAMES (demangled, one
# a line, '#' starts a comment). A port to the real platform replaces those
# libraries, so anything else they give would be missing there.
#   check_platform_imports.sh NAMES --libs LIB... --platform PLATFORM_LIB...
set -euo pipefail
export LC_ALL=C

names=$1
shift
[[ ${1-} == --libs ]] || { echo "usage: $0 NAMES --libs LIB... --platform PLATFORM_LIB..." >&2; exit 2; }
shift
libs=()
while (($#)) && [[ $1 != --platform ]]; do
  libs+=("$1")
  shift
done
[[ ${1-} == --platform ]] || { echo "missing --platform" >&2; exit 2; }
shift
((${#libs[@]} && $#)) || { echo "no libraries given" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for platform_lib in "$@"; do
  nm -D --defined-only "$platform_lib"
done | awk 'NF >= 3 { print $NF }' | sort -u >"$tmp/defined"
sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' "$names" | sort -u >"$tmp/known"

status=0
for lib in "${libs[@]}"; do
  nm -D --undefined-only "$lib" | awk '{ print $NF }' | sort -u >"$tmp/undefined"
  comm -12 "$tmp/undefined" "$tmp/defined" | c++filt | sort -u >"$tmp/taken"
  echo "$(basename "$lib") takes from the platform:"
  sed 's/^/  /' "$tmp/taken"
  # Every library reaches at least the thread context: an empty list means
  # the symbols were not read.
  if [[ ! -s $tmp/taken ]]; then
    echo "  nothing, which cannot be right"
    status=1
  fi
  comm -23 "$tmp/taken" "$tmp/known" >"$tmp/unknown"
  if [[ -s $tmp/unknown ]]; then
    echo "  of which the platform does not give:"
    sed 's/^/  ! /' "$tmp/unknown"
    status=1
  fi
done
exit "$status"
