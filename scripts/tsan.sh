#!/usr/bin/env bash
# Installs what is missing, builds build/tsan with Clang and ThreadSanitizer, and runs the tests
# that start threads, executors, dispatch queues, servers or peer processes (label threads).
# Stops at the first report. The last line gives the seconds each phase took, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/phases.sh

begin_phase dependencies
./scripts/deps.sh
end_phase

begin_phase build
# The compiler is fixed when a build folder is first configured.
CC=clang CXX=clang++ ./scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DKIV_TSAN=ON -DKIV_BUILD_BENCHMARKS=OFF
end_phase

begin_phase tests
# The programs the tests start as peers inherit these options and stop at their first report too.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
ctest --test-dir build/tsan -L threads --output-on-failure -j "${KIV_JOBS:-$(nproc)}" "$@"
end_phase
