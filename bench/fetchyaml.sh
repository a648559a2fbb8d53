#!/usr/bin/env bash
# The job-file list of `cindral serve` (release build) in one run, side by side:
# GET /v1/fetchYaml with curl over a generated project of 60,000 files in 6,000
# folders (gen_jobfile_tree.py), median of 10, next to `find` (dot folders
# pruned, *.yaml and *.yml in any case) piped to `grep -l` for a version "0.2"
# or "0.3" line over the same tree, median of 10. Both must name the same
# files. Target: <= 2x the peer. Prints the load average; not part of the tests.
set -euo pipefail
. "$(dirname "$0")/common.sh"
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

BUILD="$ROOT/build/bench-serve"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${JOBS:-3}" --target cindral fakeservice >/dev/null
bin="$BUILD/src/cindral"
work=$(mktemp -d)
start_serve_standin "$BUILD/tests/fakeservice/fakeservice"
mkdir -p "$work/project" "$work/home"
"$PY" "$ROOT/bench/gen_jobfile_tree.py" "$work/project"
echo "tree: $(find "$work/project" -type f | wc -l) files in $(find "$work/project" -mindepth 1 -type d | wc -l) folders"

port=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# In the background only: exec replaces the subshell, so the interrupt reaches the client.
(exec env -C "$work/project" HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" \
  "$bin" serve -u u -k k --cli-server-port "$port" --callback "$base/notify") >"$work/serve.log" 2>&1 &
serve_pid=$!
trap 'kill -INT "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

ms_now() { date +%s%N; }
ours_run() { curl -fs "http://127.0.0.1:$port/v1/fetchYaml" >"$work/ours.json"; }
peer_run() {
  (cd "$work/project" && find . -name '.?*' -prune -o -type f \( -iname '*.yaml' -o -iname '*.yml' \) -print0 |
    xargs -0 grep -l '^version: *"\?0\.[23]' >"$work/peer.txt" || true)
}
time_runs() {
  local i start
  for i in $(seq 10); do
    start=$(ms_now)
    "$1"
    echo $((($(ms_now) - start) / 1000000))
  done | median
}
# A warm cache for both, then the measured runs.
ours_run
peer_run
ours=$(time_runs ours_run)
peer=$(time_runs peer_run)

jq -r '.data[]' "$work/ours.json" | sort >"$work/ours.txt"
sed 's|^\./||' "$work/peer.txt" | sort >"$work/peer_sorted.txt"
status=0
if ! cmp -s "$work/ours.txt" "$work/peer_sorted.txt"; then
  echo "MISMATCH: the lists differ"
  diff "$work/ours.txt" "$work/peer_sorted.txt" | head -20
  status=1
fi
ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo
printf '%-52s %10s\n' "job files listed: $(wc -l <"$work/ours.txt") (median of 10)" "ms"
printf '%-52s %10s\n' "cindral serve, GET /v1/fetchYaml" "$ours"
printf '%-52s %10s\n' "find | grep -l" "$peer"
echo "ratio: $ratio (target <= 2.00)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 2.0) }' || { echo "target missed"; status=1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
