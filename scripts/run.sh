#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the stand-in peers of the
# engine's channels talking to each other over their Unix-domain sockets.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec ./testing/demo.sh build/release
