#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the engine fpetarnel between the File
# Provider daemon stand-in kivfpd, the stand-in sync application (its cloud a local folder) and
# the stand-in extension, along the road of a user's files. Arguments go to kiv-mainjob
# (--keep, --bench, --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# Clang compiles this code about twice as fast as GCC.
export CC=${CC:-clang} CXX=${CXX:-clang++}
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/release/testing/kiv-mainjob --build build/release "$@"
