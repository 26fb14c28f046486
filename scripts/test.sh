#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test; then the gui tests in the same tree (scripts/gui.sh, which installs
# gtkmm and Xvfb for them; KIV_GUI=0 leaves them out). The last line gives the seconds each
# phase took, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/phases.sh

begin_phase dependencies
./scripts/deps.sh
end_phase

begin_phase build
python3 scripts/checklayers.py
# Paths relative to the tree in ccache's keys, so that other trees of this checkout share objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Clang compiles this code about twice as fast as GCC.
export CC=${CC:-clang} CXX=${CXX:-clang++}
# Line tables (-g1) are all the sanitizers' reports need; full debug information would make
# the cold build a fifth slower.
./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKIV_SANITIZE=ON -DKIV_WERROR=ON \
  -DKIV_BUILD_BENCHMARKS=OFF -DKIV_BUILD_GTK=OFF
end_phase

begin_phase tests
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# More tests than cores (KIV_TEST_JOBS): many of them spend their time waiting on the processes
# they start, and a core left idle by one is taken by another.
ctest --test-dir build/asan --output-on-failure -j "${KIV_TEST_JOBS:-$(( $(nproc) + 2 ))}" "$@"
end_phase

if [ "${KIV_GUI:-1}" != 0 ]; then
  begin_phase gui
  gui_status=0
  # In this tree: switching the gtk backend on adds its library, Kiv_UI's entry point and the
  # gui tests, and every other object is reused.
  GUI_BUILD_DIR=${GUI_BUILD_DIR:-build/asan} ./scripts/gui.sh || gui_status=$?
  end_phase
  if [ "$gui_status" -eq 77 ]; then
    phase_names[-1]="gui-skipped"
    echo "test.sh: the gui tests were SKIPPED: their packages could not be installed (see above)" >&2
  elif [ "$gui_status" -ne 0 ]; then
    exit "$gui_status"
  fi
fi
