#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <build-dir> [cmake options...] [-- targets...]
# Without targets it builds everything the configuration names.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
options=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done
target_args=()
for t in "${targets[@]}"; do
  target_args+=(--target "$t")
done
jobs=${KIV_JOBS:-$(nproc)}
# A tree configured for another compiler than CXX names starts afresh: CMake keeps the compiler
# of its first configuration.
if [ -n "${CXX:-}" ] && [ -f "$dir/CMakeCache.txt" ]; then
  configured=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  if [ "$(readlink -f "$configured")" != "$(readlink -f "$(command -v "$CXX")")" ]; then
    echo "build.sh: $dir was configured for $configured; configuring it anew for $CXX"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
  fi
fi
# ccache may serve compiles that read a precompiled header (the header's own hash is checked).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${options[@]}"
else
  cmake "$dir" "${options[@]}" >/dev/null
fi
# A compiler or archiver that fails without a word has usually met a full disk or the memory
# limit: say what was left of both.
if ! cmake --build "$dir" -j "$jobs" "${target_args[@]}"; then
  echo "build.sh: the build failed; space and memory left:" >&2
  df -h "$dir" >&2 || true
  free -m >&2 || true
  exit 1
fi
