#!/usr/bin/env bash
# The gui tests: Kiv_UI's gtk windows under Xvfb and a session bus beside kiv-syncpeer, with
# screenshots for a person in <tree>/gui-artifacts/. Installs what they need when missing
# (scripts/guideps.sh: gtkmm, Xvfb, GStreamer, fonts, dbus, AT-SPI, xdotool, xclip; as root, or through sudo), builds
# in build/gui only what those tests run, and runs `ctest -L gui` under dbus-run-session (each test
# also starts a session bus of its own, so that their desktop services never meet).
# Exits 77, saying why, when the packages cannot be installed: the tests are skipped, not passed.
# gui.sh [ctest options...]; GUI_BUILD_DIR names another tree. KIV_GUI_WEBKIT=1 also draws the web
# views with WebKitGTK (about 620 MB of packages, installed only then), so that the sign-in tests
# load real pages from a loopback server; without it those tests are skipped and say so.
set -euo pipefail
cd "$(dirname "$0")/.."

webkit=()
if [ "${KIV_GUI_WEBKIT:-0}" = 1 ]; then
  webkit=(-DKIV_UI_WEBKIT=ON)
fi
status=0
./scripts/guideps.sh || status=$?
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 77 ] && echo "gui.sh: SKIPPED: the gui tests did not run" >&2
  exit "$status"
fi

dir=${GUI_BUILD_DIR:-build/gui}
export CC=${CC:-clang} CXX=${CXX:-clang++}
# The flags of the main test tree: with ccache's base folder set, the gui tree reuses its objects,
# so only the gtk library, Kiv_UI's link and the gui test compile anew.
args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKIV_SANITIZE=ON -DKIV_WERROR=ON
  -DKIV_BUILD_BENCHMARKS=OFF -DKIV_BUILD_GTK=ON "${webkit[@]}")
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}"
else
  cmake "$dir" "${args[@]}" >/dev/null
fi
cmake --build "$dir" -j "${KIV_JOBS:-$(nproc)}" --target kiv_gui_test kp_ui_gtk_test kiv-mainjob

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# More tests than cores (KIV_TEST_JOBS): they mostly wait on their Xvfb and Kiv_UI.
dbus-run-session -- ctest --test-dir "$dir" -L gui --output-on-failure -j "${KIV_TEST_JOBS:-$(( $(nproc) + 2 ))}" "$@"
