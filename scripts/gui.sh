#!/usr/bin/env bash
# The gui tests: Kiv_UI's gtk windows under Xvfb beside kiv-syncpeer, with screenshots for a
# person in <tree>/gui-artifacts/. Installs gtkmm, Xvfb, keybinder, GStreamer and fonts when
# missing (as root, or through sudo), builds in build/gui only what those tests run, and runs `ctest -L gui`.
# Exits 77, saying why, when the packages cannot be installed: the tests are skipped, not passed.
# gui.sh [ctest options...]; GUI_BUILD_DIR names another tree. KIV_GUI_WEBKIT=1 also draws the web
# views with WebKitGTK (about 620 MB of packages, installed only then), so that the sign-in tests
# load real pages from a loopback server; without it those tests are skipped and say so.
set -euo pipefail
cd "$(dirname "$0")/.."

# GStreamer plays the onboarding videos (gtksink); Lato and the desktop's icon theme draw the
# windows' text and symbols.
packages=(libgtkmm-3.0-dev libkeybinder-3.0-dev xvfb xauth libgstreamer1.0-dev gstreamer1.0-gtk3
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good fonts-lato adwaita-icon-theme librsvg2-common)
webkit=()
if [ "${KIV_GUI_WEBKIT:-0}" = 1 ]; then
  # The loopback sign-in server's client-certificate port speaks through pyOpenSSL.
  packages+=(libwebkit2gtk-4.1-dev python3-openssl)
  webkit=(-DKIV_UI_WEBKIT=ON)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "gui.sh: installing missing packages: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo -n)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { "${sudo_cmd[@]}" apt-get update -q && \
         "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
    echo "gui.sh: SKIPPED: the packages ${missing[*]} could not be installed (no network or no" \
      "root); the gui tests did not run" >&2
    exit 77
  fi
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
cmake --build "$dir" -j "${KIV_JOBS:-$(nproc)}" --target kiv_gui_test kp_ui_gtk_test

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# More tests than cores (KIV_TEST_JOBS): they mostly wait on their Xvfb and Kiv_UI.
ctest --test-dir "$dir" -L gui --output-on-failure -j "${KIV_TEST_JOBS:-$(( $(nproc) + 2 ))}" "$@"
