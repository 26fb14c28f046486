#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the engine fpetarnel between the File
# Provider daemon stand-in kivfpd with the extension in kivfpext and the stand-in sync application
# (its cloud a local folder), along the road of a user's files through the drive, mounted where
# FUSE is usable. Arguments go to kiv-mainjob (--keep, --keep-mounted, --folder, --bench, --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# Clang compiles this code about twice as fast as GCC.
export CC=${CC:-clang} CXX=${CXX:-clang++}
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/release/testing/kiv-mainjob --build build/release "$@"
