#!/usr/bin/env bash
# Installs what is missing, builds build/tsan with Clang and ThreadSanitizer, and runs the tests
# that start threads, executors, dispatch queues, servers or peer processes (label threads).
# Stops at the first report. The last line gives the seconds each phase took, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_names=()
phase_seconds=()
phase_start=0
phase_name=""
begin_phase() {
  phase_name=$1
  phase_start=$(date +%s%N)
}
end_phase() {
  phase_names+=("$phase_name")
  phase_seconds+=("$(( ($(date +%s%N) - phase_start) / 1000000000 ))")
  phase_name=""
}
report_times() {
  local status=$?
  if [ -n "$phase_name" ]; then
    end_phase  # the phase that failed
  fi
  local line="seconds:" total=0 i
  for i in "${!phase_names[@]}"; do
    line+=" ${phase_names[$i]} ${phase_seconds[$i]},"
    total=$((total + phase_seconds[i]))
  done
  echo "$line total $total"
  exit "$status"
}
trap report_times EXIT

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
