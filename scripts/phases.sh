# Sourced by the build-and-test scripts: times their phases and, on exit, also when a phase
# fails, prints one line with the seconds each took.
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
