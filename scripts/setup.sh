#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
#   scripts/setup.sh [--clang]
# --clang: also clang-16, the second compiler of the package consumer check
# (the project itself builds with g++).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libprotobuf-dev protobuf-compiler libprotoc-dev
  libfmt-dev libyaml-cpp-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev
)
for arg in "$@"; do
  case $arg in
    --clang) packages+=(clang-16) ;;
    *) echo "setup.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
