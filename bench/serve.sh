#!/usr/bin/env bash
# The local API of `cindral serve` (release build) in one run, side by side:
# - the filter endpoint over the generated test tree of gen_test_tree.py, with
#   wrk posting fileMethod.name ~ "login" for 10 s over 1 and 4 connections,
#   next to filter_bench's in-process read + decode + evaluate + encode of the
#   same query and file (median of 5). Targets: with 1 connection p50 <= 1.25x
#   and p99 <= 2x the in-process time; 4 connections give >= 2.5x the
#   requests/s of 1.
# - start-up: from exec of `cindral serve` (against the stand-in) to the first
#   200 of /health, median of 10, next to `python3 -m http.server` to its first
#   200. Target <= 2x the peer.
# - web start-up: from exec of `cindral web --web-server-port P` to the first
#   200 of /v1/metadata, median of 10, next to the same peer. Target <= 1.5x
#   the peer (web has no pre-run step).
# Prints the load average; not part of the tests.
set -euo pipefail
. "$(dirname "$0")/common.sh"
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

# One release tree for the client, the stand-in and filter_bench.
BUILD="$ROOT/build/bench-serve"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${JOBS:-3}" --target cindral fakeservice filter_bench >/dev/null
bin="$BUILD/src/cindral"
work=$(mktemp -d)
start_serve_standin "$BUILD/tests/fakeservice/fakeservice"
mkdir -p "$work/project/.cindral" "$work/home"
"$PY" "$ROOT/bench/gen_test_tree.py" "$work/project/.cindral/filter_output.json"
echo "tree: $(du -m "$work/project/.cindral/filter_output.json" | cut -f1) MB"
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Run in the background only: it replaces its subshell, so signals reach the client.
serve_cmd() {
  exec env -C "$work/project" HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" \
    "$bin" serve -u u -k k --cli-server-port "$1" --callback "$base/notify"
}

status=0
# ---- filter endpoint ----------------------------------------------------------
"$BUILD/bench/filter_bench" "$work/project/.cindral/filter_output.json" "$work/ours.json" 5 >"$work/inproc.txt" || true
read -r _ inproc_ms _ inproc_methods < <(grep '^pipeline_ms' "$work/inproc.txt")

port=$(free_port)
serve_cmd "$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
trap 'kill -INT "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
curl -fs -H 'Content-Type: application/json' -d '{"filter":"fileMethod.name ~ \"login\""}' \
  "http://127.0.0.1:$port/v1/filter" >"$work/reply.json"
served_methods=$(grep -o '"type":"fileMethod"' "$work/reply.json" | wc -l)

# "Requests/sec", p50 and p99 in ms of one wrk run.
wrk_run() {
  wrk -t"$1" -c"$1" -d10s --timeout 60s --latency -s "$ROOT/bench/filter_post.lua" "http://127.0.0.1:$port/v1/filter" >"$work/wrk$1.txt"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%s %.1f %.1f\n", rps, p50, p99 }' "$work/wrk$1.txt"
}
read -r rps1 p50_1 p99_1 < <(wrk_run 1)
read -r rps4 p50_4 p99_4 < <(wrk_run 4)
kill -INT "$serve_pid"
wait "$serve_pid" || true

echo
printf '%-46s %10s %10s %10s\n' "filter, fileMethod.name ~ \"login\"" "req/s" "p50 ms" "p99 ms"
printf '%-46s %10s %10s %10s\n' "in process (filter_bench, median of 5)" "-" "$inproc_ms" "-"
printf '%-46s %10s %10s %10s\n' "cindral serve, wrk 1 connection" "$rps1" "$p50_1" "$p99_1"
printf '%-46s %10s %10s %10s\n' "cindral serve, wrk 4 connections" "$rps4" "$p50_4" "$p99_4"
r50=$(awk -v a="$p50_1" -v b="$inproc_ms" 'BEGIN { printf "%.2f", a / b }')
r99=$(awk -v a="$p99_1" -v b="$inproc_ms" 'BEGIN { printf "%.2f", a / b }')
scale=$(awk -v a="$rps4" -v b="$rps1" 'BEGIN { printf "%.2f", a / b }')
echo "p50 / in process: $r50 (target <= 1.25); p99 / in process: $r99 (target <= 2.00); 4 / 1 connections: $scale (target >= 2.50)"
if [ "$served_methods" != "$inproc_methods" ]; then
  echo "MISMATCH: the endpoint gave $served_methods fileMethod nodes, filter_bench $inproc_methods"
  status=1
fi
awk -v r="$r50" 'BEGIN { exit !(r <= 1.25) }' || { echo "target missed: p50"; status=1; }
awk -v r="$r99" 'BEGIN { exit !(r <= 2.0) }' || { echo "target missed: p99"; status=1; }
awk -v r="$scale" 'BEGIN { exit !(r >= 2.5) }' || { echo "target missed: 4 connections"; status=1; }

# ---- start-up -------------------------------------------------------------------
mkdir -p "$work/static"
port=$(free_port)
ours=$(cd "$work/project" && HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" \
  "$PY" "$ROOT/bench/first_reply.py" 10 "http://127.0.0.1:$port/health" -- \
  "$bin" serve -u u -k k --cli-server-port "$port" --callback "$base/notify")
port=$(free_port)
peer=$("$PY" "$ROOT/bench/first_reply.py" 10 "http://127.0.0.1:$port/" -- \
  "$PY" -m http.server "$port" --bind 127.0.0.1 --directory "$work/static")
port=$(free_port)
web=$(cd "$work/project" && HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" \
  "$PY" "$ROOT/bench/first_reply.py" 10 "http://127.0.0.1:$port/v1/metadata" -- \
  "$bin" web -u u -k k --web-server-port "$port")
ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
web_ratio=$(awk -v a="$web" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
echo
printf '%-46s %10s\n' "start-up to the first 200 (median of 10)" "ms"
printf '%-46s %10s\n' "cindral serve, GET /health" "$ours"
printf '%-46s %10s\n' "cindral web, GET /v1/metadata" "$web"
printf '%-46s %10s\n' "python3 -m http.server, GET /" "$peer"
echo "serve ratio: $ratio (target <= 2.00); web ratio: $web_ratio (target <= 1.50)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 2.0) }' || { echo "target missed: start-up"; status=1; }
awk -v r="$web_ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "target missed: web start-up"; status=1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
