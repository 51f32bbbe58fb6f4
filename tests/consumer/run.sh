#!/usr/bin/env bash
# Installs a build tree into a temporary prefix whose path has a space, checks
# that nothing installed leads back into the source or build tree, then builds
# and runs, against that prefix alone, with the tree's compiler, build type
# and sanitizers:
#   - this folder's project, with the README's example taken from README.md;
#   - sync_only/, which uses kelvoe::sync with protobuf and yaml-cpp hidden;
#   - a program built with the pkg-config files.
# No program's output may name the source or build tree either.
#
# CLANG (optional; the tree must be built without sanitizers, whose runtimes
# differ between the compilers): this folder's project is built and run with
# it too, and every installed header must compile on its own, with -Wall
# -Wextra -Wpedantic and no warning, with both compilers.
#   run.sh BUILD_DIR CXX [BUILD_TYPE] [SANITIZE] [CLANG]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
cxx=$2
type=${3:-RelWithDebInfo}
sanitize=${4:-}
clang=${5:-}

work=$(mktemp -d)
trap 'wait; rm -rf "$work"' EXIT
prefix="$work/install prefix"

fail() {
  echo "consumer check: $*" >&2
  exit 1
}

# Runs a program, shows its output, and fails when it fails or when a line
# of it names the source or build tree.
run() {
  local log
  log=$(mktemp -p "$work")
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$1 failed"; }
  cat "$log"
  if grep -nF -e "$root" -e "$build" "$log"; then
    fail "$1 logged the lines above, which name the source or build tree"
  fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null

# Nothing installed, binaries included, may lead back into the source or
# build tree. GCC 12's sanitizers keep absolute source names in their
# instrumentation, which no prefix map reaches: a sanitizer build's binaries
# are left out (grep -I).
binaries=-a
[ -n "$sanitize" ] && binaries=-I
if grep -rlF "$binaries" -e "$root" -e "$build" "$prefix"; then
  fail "the installed files above name the source or build tree"
fi

san_flags=""
if [ -n "$sanitize" ]; then
  san_flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
  [[ $sanitize == *undefined* ]] && san_flags+=" -fno-sanitize-recover=undefined"
fi

# The README's example: each block that follows a line
# "<!-- tests/consumer: FILE -->" becomes FILE next to this folder's project.
mkdir "$work/src"
cp "$here/CMakeLists.txt" "$here/main.cpp" "$work/src/"
awk -v dir="$work/src" '
  /^<!-- tests\/consumer: [^ ]+ -->$/ { file = dir "/" $3; next }
  file != "" && /^```/ { if (inside) { inside = 0; file = "" } else { inside = 1; printf "" > file }; next }
  inside { print > file }
' "$root/README.md"
for f in my_robot.cmake my_robot.cpp; do
  [ -s "$work/src/$f" ] || fail "README.md has no block for tests/consumer: $f"
done

# CMake project in $2 built with compiler $1 into $3 (more cmake arguments
# after), and checked not to reach into the trees.
cmake_build() {
  local compiler=$1 src=$2 out=$3
  shift 3
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" "$@" \
    >"$out.log" 2>&1 || { cat "$out.log"; fail "$src does not configure with $compiler"; }
  grep -qF "kelvoe_DIR:PATH=$prefix/" "$out/CMakeCache.txt" || fail "kelvoe was not found in the install prefix"
  cmake --build "$out" -j 1 >"$out.log" 2>&1 || { cat "$out.log"; fail "$src does not build with $compiler"; }
  if grep -qF -e "$root" -e "$build" "$out/build.ninja"; then
    fail "the build of $src with $compiler reaches into the source or build tree"
  fi
}

consumer() {
  local compiler=$1 out=$2
  cmake_build "$compiler" "$work/src" "$out"
  grep -qF -- "-include$prefix/include/kelvoe/compat/protobuf_tsan_abi.h" "$out/build.ninja" ||
    fail "kelvoe::sm does not carry the protobuf layout header"
  run "$out/kelvoe_consumer"
  run "$out/my_robot"
}

# The sync-only project finds neither protobuf nor yaml-cpp.
sync_only() {
  cp -r "$here/sync_only" "$work/sync_only_src"
  cmake_build "$cxx" "$work/sync_only_src" "$work/sync_only" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON -DCMAKE_DISABLE_FIND_PACKAGE_yaml-cpp=ON
  run "$work/sync_only/sync_only"
}

# pkg-config: headers of all three libraries and every library they name;
# kelvoe-sync alone names neither protobuf nor yaml-cpp. Flags go through the
# shell as a Makefile would pass them, so escaped spaces stay in their paths.
pkg_config() {
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kelvoe-sm.pc)")
  if { pkg-config --print-requires kelvoe-sync && pkg-config --cflags --libs kelvoe-sync; } | grep -E 'protobuf|yaml'; then
    fail "kelvoe-sync.pc names protobuf or yaml-cpp"
  fi
  local pcs=(kelvoe-sm kelvoe-sync kelvoe-audit)
  printf '%s\n' '#include "kelvoe/audit/component/audit_component.h"' '#include "kelvoe/sm/context.h"' \
    '#include "kelvoe/sync/mutex.h"' 'int main() { return 0; }' >"$work/pc.cpp"
  eval "\"\$cxx\" -std=c++20 $san_flags $(pkg-config --cflags "${pcs[@]}") \"\$work/pc.cpp\" -o \"\$work/pc\"" \
    "$(pkg-config --libs "${pcs[@]}") -Wl,-rpath,$(pkg-config --variable=libdir kelvoe-sm)" ||
    fail "a program built with the pkg-config flags does not build"
  run "$work/pc"
}

# Every installed header on its own, from the include root it is meant for,
# with each compiler: three compilers at a time.
headers() {
  (
    cd "$prefix/include"
    find . -path ./kelvoe-unifex -prune -o -path ./kelvoe-platform -prune -o -type f -name '*.h' -print
    cd kelvoe-unifex && find . -type f -name '*.hpp'
    cd ../kelvoe-platform && find . -type f \( -name '*.h' -o -name '*.hpp' \)
  ) | sed 's|^\./||' | sort >"$work/headers.txt"
  [ -s "$work/headers.txt" ] || fail "no headers were installed"
  export prefix
  export -f fail
  local c h
  for c in "$@"; do
    while read -r h; do printf '%s\n%s\n' "$c" "$h"; done <"$work/headers.txt"
  done | xargs -d '\n' -n 2 -P 3 "$BASH" -c '
    echo "#include \"$2\"" | "$1" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ \
      -I"$prefix/include" -I"$prefix/include/kelvoe-unifex" -I"$prefix/include/kelvoe-platform" - ||
      fail "$2 does not compile on its own with $1"' _
}

jobs_=()
pkg_config & jobs_+=($!)
sync_only & jobs_+=($!)
if [ -n "$clang" ]; then
  consumer "$clang" "$work/clang" & jobs_+=($!)
fi
consumer "$cxx" "$work/build"
for j in "${jobs_[@]}"; do
  wait "$j" || exit 1
done
if [ -n "$clang" ]; then
  headers "$cxx" "$clang"
fi
echo "consumer check: passed against $prefix${clang:+ with $cxx and $clang}"
