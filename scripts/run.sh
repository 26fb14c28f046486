#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the engine fpetarnel between the File
# Provider daemon stand-in kivfpd with the extension in kivfpext and the stand-in sync application
# (its cloud a local folder), along the road of a user's files through the drive, mounted where
# FUSE is usable. Arguments go to kiv-mainjob (--keep, --keep-mounted, --folder, --bench, --help).
# It builds only the programs the job runs; KIV_BENCHMARKS=1 builds the benchmark programs as well,
# and `./scripts/test.sh` the tests. The last line gives the seconds each phase took.
# `run.sh --ui` runs the menu-bar application beside the drive instead (kiv-mainjob --ui): it
# installs the gtk packages too and builds the gtk variant in a tree of its own, build/release-gui;
# Kiv_UI draws on $DISPLAY, else on an Xvfb of the job's own, and the screenshots are kept in
# build/release-gui/mainjob-screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/phases.sh

ui=0
if [ "${1:-}" = --ui ]; then
  ui=1
fi

begin_phase dependencies
./scripts/deps.sh
if [ "$ui" = 1 ]; then
  ./scripts/guideps.sh
fi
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
tree=build/release
gtk=()
if [ "$ui" = 1 ]; then
  tree=build/release-gui
  gtk=(-DKIV_BUILD_GTK=ON)
fi
./scripts/build.sh "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "${gtk[@]}" -- "${targets[@]}"
end_phase

begin_phase mainjob
"$tree"/testing/kiv-mainjob --build "$tree" "$@"
end_phase
