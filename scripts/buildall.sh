#!/usr/bin/env bash
# Builds every build type the README and the scripts name, each from a clean tree in
# build/all/<name>, warnings as errors: Debug, RelWithDebInfo and Release as a person configures
# them, and the asan, tsan and gui trees of the test scripts. Then checks that every file compiles
# in the same batch in all of them. Run it before landing a change to CMake or to the batches.
# buildall.sh [name...] builds only those; KIV_JOBS sets the parallel jobs. Each tree is removed
# once built (six trees take some 35 GB), keeping its batch list; KIV_KEEP_TREES=1 keeps them.
# Installs nothing: run ./scripts/test.sh and ./scripts/gui.sh once first.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/phases.sh

declare -A configs=(
  [debug]="-DCMAKE_BUILD_TYPE=Debug"
  [relwithdebinfo]="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  [release]="-DCMAKE_BUILD_TYPE=Release"
  [asan]="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKIV_SANITIZE=ON -DKIV_BUILD_BENCHMARKS=OFF -DKIV_BUILD_GTK=OFF"
  [tsan]="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKIV_TSAN=ON -DKIV_BUILD_BENCHMARKS=OFF"
  [gui]="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKIV_SANITIZE=ON -DKIV_BUILD_BENCHMARKS=OFF -DKIV_BUILD_GTK=ON"
)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(debug relwithdebinfo release asan tsan gui)
fi
export CC=${CC:-clang} CXX=${CXX:-clang++}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
lists=build/all/batches
mkdir -p "$lists"
trees=()
for name in "${names[@]}"; do
  if [ -z "${configs[$name]:-}" ]; then
    echo "buildall.sh: no build type $name (${!configs[*]})" >&2
    exit 64
  fi
  dir=build/all/$name
  rm -rf "$dir"
  begin_phase "$name"
  # shellcheck disable=SC2086 # the options are words
  ./scripts/build.sh "$dir" ${configs[$name]} -DKIV_WERROR=ON
  end_phase
  mkdir -p "$lists/$name"
  cp "$dir/unity-batches.txt" "$lists/$name/"
  if [ "${KIV_KEEP_TREES:-0}" != 1 ]; then
    rm -rf "$dir"
  fi
  trees+=("$lists/$name")
done
tree_list=$(IFS=';'; echo "${trees[*]}")
cmake -DTREES="$tree_list" -P cmake/CompareUnityBatches.cmake
