#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, then builds and runs the
# consumer project (a copy of this folder) against that prefix alone, with
# the compiler, build type and sanitizers the tree was built with; the
# pkg-config files get a small program of their own.
#   run.sh BUILD_DIR CXX [BUILD_TYPE] [SANITIZE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
cxx=$2
type=${3:-RelWithDebInfo}
sanitize=${4:-}

work=$(mktemp -d)
trap 'wait; rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "consumer check: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

# Nothing installed may lead back into the source or build tree.
if grep -rlF --include='*.cmake' --include='*.pc' --include='*.h' --include='*.hpp' -e "$root" -e "$build" "$prefix"; then
  fail "installed files above name the source or build tree"
fi
for lib in "$prefix"/lib*/libkelvo*.so; do
  if readelf -d "$lib" | grep -E 'R(UN)?PATH' | grep -qF -e "$root" -e "$build"; then
    fail "$lib keeps a run path into the build tree"
  fi
done

san_flags=""
if [ -n "$sanitize" ]; then
  san_flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
  [[ $sanitize == *undefined* ]] && san_flags+=" -fno-sanitize-recover=undefined"
fi

# pkg-config: headers of all three libraries and every library they name,
# in a program built while the CMake consumer builds.
(
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kelvoe-sm.pc)")
  pcs=(kelvoe-sm kelvoe-sync kelvoe-audit)
  printf '%s\n' '#include "kelvoe/audit/component/audit_component.h"' '#include "kelvoe/sm/context.h"' \
    '#include "kelvoe/sync/mutex.h"' 'int main() { return 0; }' >"$work/pc.cpp"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 $san_flags $(pkg-config --cflags "${pcs[@]}") "$work/pc.cpp" -o "$work/pc" \
    $(pkg-config --libs "${pcs[@]}") -Wl,-rpath,"$(pkg-config --variable=libdir kelvoe-sm)" ||
    fail "a program built with the pkg-config flags does not build"
  "$work/pc" || fail "a program built with the pkg-config flags does not start"
) &
pc_check=$!

mkdir "$work/src"
cp "$here/CMakeLists.txt" "$here/main.cpp" "$work/src/"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >/dev/null
grep -q "^kelvoe_DIR:PATH=$prefix/" "$work/build/CMakeCache.txt" || fail "kelvoe was not found in the install prefix"
cmake --build "$work/build"
if grep -qF -e "$root" -e "$build" "$work/build/build.ninja"; then
  fail "the consumer build reaches into the source or build tree"
fi
grep -qF "$prefix/include/kelvoe/compat/protobuf_tsan_abi.h" "$work/build/build.ninja" ||
  fail "kelvoe::sm does not carry the protobuf layout header"
"$work/build/kelvoe_consumer"

wait "$pc_check" || exit 1
echo "consumer check: passed against $prefix"
