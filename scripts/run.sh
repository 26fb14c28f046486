#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the engine fpetarnel between the File
# Provider daemon stand-in kivfpd with the extension in kivfpext and the stand-in sync application
# (its cloud a local folder), along the road of a user's files through the drive, mounted where
# FUSE is usable. Arguments go to kiv-mainjob (--keep, --keep-mounted, --folder, --bench, --help).
# It builds only the programs the job runs; KIV_BENCHMARKS=1 builds the benchmark programs as well,
# and `./scripts/test.sh` the tests. The last line gives the seconds each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/phases.sh

begin_phase dependencies
./scripts/deps.sh
end_phase

begin_phase build
# Clang compiles this code about twice as fast as GCC.
export CC=${CC:-clang} CXX=${CXX:-clang++}
targets=(kiv-mainjob)
if [ "${KIV_BENCHMARKS:-0}" = 1 ]; then
  targets+=(kiv_benchmarks)
fi
# Line tables (-g1) are enough for a crash's backtrace; full debug information would make the
# first build a fifth slower.
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -- "${targets[@]}"
end_phase

begin_phase mainjob
build/release/testing/kiv-mainjob --build build/release "$@"
end_phase
