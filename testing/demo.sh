#!/usr/bin/env bash
# The main job until the engine is assembled: the stand-ins for the engine, the main sync
# application and the File Provider extension exchange calls over their real Unix-domain
# sockets in a temporary HOME, following the road of one file opened in Finder, and print
# every message as a JSON line.
#   testing/demo.sh <build folder>
set -euo pipefail

build=${1:?usage: demo.sh <build folder>}
bin=$build/testing
for p in kiv-enginepeer kiv-syncpeer kiv-fpepeer; do
  if [ ! -x "$bin/$p" ]; then
    echo "demo: $bin/$p is missing; build the tree first" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-demo.XXXXXX")
declare -A pids=()
cleanup() {
  for name in "${!pids[@]}"; do
    kill -KILL "${pids[$name]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A private HOME: the sync channels' sockets go there, the extension's into its group container.
export HOME=$work/home KIV_PLATFORM_ROOT=$work/root
unset KIV_GROUP_CONTAINER
mkdir -p "$HOME" "$KIV_PLATFORM_ROOT"
product=KivDemo

# The engine: announces the drive, waits for the sync application and the extension, turns the
# extension's content request into a download request and reports the finished file back.
cat >"$work/engine.json" <<'EOF'
[
  {"call": "initFileSystemInfo", "args": {
     "rootNode": {"name": "Kiv Drive", "vpath": "/", "type": "FOLDER", "inodeId": 2, "parentId": 1},
     "msyncCollection": [], "mfoItemCollection": [], "partialMfoCollection": [], "detachedCollection": []}},
  {"await": "engineReady"},
  {"call": "getSyncPid"},
  {"await": "fpeReady"},
  {"await": "fetchItemContentsAsync"},
  {"call": "requestFileDownload", "args": {
     "requestId": 1, "itemInodeId": 3, "size": 11, "type": "FILE", "downloadReason": "ON_DEMAND",
     "processName": "Finder", "isDescendantOfRedirectedFolder": false}},
  {"await": "reportDownloadComplete"},
  {"call": "reportFetchItemContentsProgress", "args": {"inodeId": 3, "bytesCompleted": 11, "totalBytes": 11}},
  {"call": "reportFetchItemContentsComplete", "args": {
     "nodeMetadata": {"tarnelNodeMetadata": {"name": "hello.txt", "vpath": "/hello.txt", "type": "FILE",
                                             "inodeId": 3, "parentId": 2, "size": 11}},
     "sysPath": "/cache/3"}}
]
EOF

# The main sync application: ready once the engine has announced itself; serves the download.
cat >"$work/sync.json" <<'EOF'
[
  {"await": "initFileSystemInfo"},
  {"call": "engineReady", "args": {"appInfo": {"userName": "demo"}}},
  {"await": "requestFileDownload"},
  {"call": "reportDownloadStarting", "args": {"requestId": 1}},
  {"call": "sendFileData", "args": {"requestId": 1, "data": "aGVsbG8gd29ybGQ=", "offset": 0}},
  {"call": "reportDownloadComplete", "args": {"requestId": 1, "checksum": "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed"}}
]
EOF

# The extension: announces itself, asks for a file's contents and waits for them.
cat >"$work/fpe.json" <<'EOF'
[
  {"call": "fpeReady", "args": {"readyParams": {"identifier": "demo-extension"}}},
  {"call": "fetchItemContentsAsync", "args": {"inodeId": 3}},
  {"await": "reportFetchItemContentsComplete"}
]
EOF

# Runs one peer in the background; its JSON lines go to the screen with its name in front and to
# $work/<name>.jsonl, its log lines with its name in front to standard error; its pid and exit
# status land in $work/<name>.pid and .status.
start() {
  local name=$1
  shift
  {
    "$@" 2> >(sed -u "s/^/[$name] /" >&2) &
    echo $! >"$work/$name.pid"
    status=0
    wait $! || status=$?
    echo "$status" >"$work/$name.status"
  } | tee -p "$work/$name.jsonl" | sed -u "s/^/[$name] /" &
  for _ in $(seq 200); do
    [ -s "$work/$name.pid" ] && break
    sleep 0.05
  done
  pids[$name]=$(cat "$work/$name.pid")
}

# Polls for a condition with a deadline, so a stuck exchange fails instead of hanging.
await() {
  local what=$1 seconds=$2
  shift 2
  for _ in $(seq $((seconds * 20))); do
    if "$@"; then
      return 0
    fi
    sleep 0.05
  done
  echo "demo: timed out waiting for $what" >&2
  exit 1
}

echo "demo: engine, sync application and extension stand-ins (product $product) in $HOME"
common=(--product "$product" --connect-timeout 20)
start engine "$bin/kiv-enginepeer" "${common[@]}" --script "$work/engine.json" --exit-when-done
start sync "$bin/kiv-syncpeer" "${common[@]}" --script "$work/sync.json"
start fpe "$bin/kiv-fpepeer" "${common[@]}" --script "$work/fpe.json"

await "the engine's script" 60 test -s "$work/engine.status"
for name in sync fpe; do
  await "the $name script" 30 grep -q '"event":"done"' "$work/$name.jsonl"
  kill -TERM "${pids[$name]}"
  await "the $name peer to stop" 30 test -s "$work/$name.status"
done
wait

failed=0
for name in engine sync fpe; do
  status=$(cat "$work/$name.status")
  unset "pids[$name]"
  if [ "$status" != 0 ]; then
    echo "demo: $name ended with status $status" >&2
    failed=1
  fi
  if grep -q '"event":"error"' "$work/$name.jsonl"; then
    echo "demo: $name reported an error" >&2
    failed=1
  fi
done
leftover=$(find "$HOME" -type s | wc -l)
if [ "$leftover" != 0 ]; then
  echo "demo: $leftover socket file(s) left behind" >&2
  failed=1
fi
if [ "$failed" = 0 ]; then
  echo "demo: every call went through; all three peers stopped cleanly"
fi
exit "$failed"
