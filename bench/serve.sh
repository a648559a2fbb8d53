#!/usr/bin/env bash
# The local API of `cindral serve` (release build) in one run, side by side;
# BASE=<another cindral binary> measures that one too, in the same run, for a
# before/after comparison.
# - the filter endpoint over the generated test tree of gen_test_tree.py, with
#   wrk posting fileMethod.name ~ "login" for 10 s over 1 and 4 connections
#   (medians of ROUNDS rounds, 3 by default, that take turns with BASE's
#   server, both servers up side by side, each round after one filter of its
#   own), next to filter_bench's in-process read + decode + evaluate + encode
#   of the same query and file (median of 5). Targets: with 1 connection p50 and p99
#   over the in-process time no worse than BASE's (without BASE: 1.25x and
#   2x); 4 connections give at least BASE's requests/s over 4 connections
#   (without BASE: those of 1 connection; a filter reads its tree on several
#   threads, so one connection keeps the cores busy). Also the first filter after 1 s without long work
#   (median of 5), no target: a server that gave the memory of its last work
#   back to the system takes it again there. Then the same filters (wrk, 4
#   connections, 10 s, ROUNDS rounds in turn) while 2 loops post, one after
#   the other, a loadYaml of a missing file (answered 400 without reading
#   anything) and a discover refused at once; targets: requests/s no worse
#   than 0.9x BASE's (without BASE: none), and the loadYaml's p50 within 3x
#   the discover's.
# - slow clients (bench/slow_clients.py): 64 connections sending a header one
#   byte every 3 s and 8 environment scans of 5 s in flight; GET /health p99.
#   Target <= 50 ms. Then 1,000 connections that each send the header of a
#   POST /v1/filter announcing 1 MiB and 64 KiB of its body, then a byte every
#   3 s (held, under a server's 10 s body deadline); GET /health p99 on fresh
#   connections. Target <= 50 ms; also how many the server still held and its
#   resident memory. Then the server's resident memory with 1,000 idle
#   connections. Target < 64 MiB.
# - bursts (bench/burst.py), every caller reading its whole reply, then idle:
#   40 POST /v1/filter at once over a tree of about 8 MB (gen_test_tree.py
#   --small) on `serve`; then on `web`, 8 POST /v1/loadYaml at once of a job
#   file just under 2 MB, about the largest taken (a list of commands), and
#   once that is over, 8 POST /v1/saveYaml at once of what a load of it
#   answered. The server's resident
#   memory before each burst, at its last reply and 2 s after it. Target: 2 s
#   after the last reply within 64 MiB of the figure before.
# - request bodies: the largest body each route takes (discover, analyze,
#   filter on serve; loadYaml, saveYaml on web), of the content that costs
#   the most memory for its size, alone and 16 at once; the peak over idle.
#   Targets: alone <= 512 MiB, 16 at once <= 1.25 GiB.
# - a slow service (bench/slow_service.py): the small requests of the
#   dashboard's page, timed while 8 discovers of 4 MiB wait on a project
#   look-up that never answers and 24 of 1 MiB are refused at once. Targets:
#   small p99 <= 2 s, no answer short of memory, every quick one refused as it
#   should be.
# - mixed callers (bench/mixed_load.py): ROUNDS rounds of 30 s in turn with
#   BASE's server (medians of the times), each request on a connection of
#   its own at fixed times whatever was answered: 3 filters at once of a test
#   tree of about 107 MB every 5 s (gen_test_tree.py --large; each one's
#   share, 612 MiB, is most of what large shares may take, so they take
#   turns), a discover of a 256 KiB job record whose project look-up answers
#   after 2 s (then refused for its version) every 0.5 s, and a load of a job
#   file of 540 KB every 0.5 s; p50, p99 and the answers short of memory
#   (503) of each kind. Targets: no 503; each p99 no worse than 1.1x BASE's
#   (without BASE: none).
# - start-up: from exec of `cindral serve` (against the stand-in) to the first
#   200 of /health, median of 10, next to `python3 -m http.server` to its first
#   200. Target <= 2x the peer.
# - web start-up: from exec of `cindral web --web-server-port P` to the first
#   200 of /v1/metadata, median of 10, next to the same peer. Target <= 1.5x
#   the peer (web has no pre-run step).
# Load only on 127.0.0.1, bounded in count and time. Prints the load average
# (at each binary's measurement and at the end); not part of the tests.
# Usage: [BASE=<cindral binary>] bench/serve.sh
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
# The stand-in with the readiness notice and the engine's version range.
jq '.routes += [{"method": "POST", "path": "/notify", "replies": [{"status": 200, "body": {}}]},
  {"method": "GET", "path": "/tovald/v1.0/asset-version/taskwell-java",
   "replies": [{"status": 200, "body": {"name": "taskwell-java", "min": "1.0.0", "max": "3.0.0"}}]},
  {"method": "GET", "path": "/tovald/v1.0/project/slow", "replies": [{"status": 200, "fault": "hang", "repeat": 0}]},
  {"method": "GET", "path": "/tovald/v1.0/project/quick", "replies": [{"status": 200, "repeat": 0,
   "body": {"status": "success", "data": {"id": "quick", "name": "Shop", "type": "custom"}}}]},
  {"method": "GET", "path": "/tovald/v1.0/project/lagging", "replies": [{"status": 200, "repeat": 0, "delay_ms": 2000,
   "body": {"status": "success", "data": {"id": "lagging", "name": "Shop", "type": "custom"}}}]}]' \
  "$ROOT/tests/fixtures/demo/scenario.json" >"$work/scenario.json"
start_fakeservice "$BUILD/tests/fakeservice/fakeservice" --scenario "$work/scenario.json" --log /dev/null
base="http://127.0.0.1:$service_port"
mkdir -p "$work/project/.cindral" "$work/home"
"$PY" "$ROOT/bench/gen_test_tree.py" "$work/project/.cindral/filter_output.json"
echo "tree: $(du -m "$work/project/.cindral/filter_output.json" | cut -f1) MB"
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

status=0
# An environment scan takes 5 s: the engine on the stand-in is a sleeping script.
mkdir -p "$work/bin"
printf '#!/bin/sh\ncase "$3" in -scan) sleep 5; printf "{}" > "$5";; esac\n' >"$work/bin/java"
chmod +x "$work/bin/java"
cp "$ROOT/tests/fixtures/discovery/v3_maven/pom.xml" "$work/project/pom.xml"
printf 'PK engine' >"$work/project/taskwell-java-3.0.0.jar"
ulimit -n 4096 2>/dev/null || true

# ---- filter endpoint ----------------------------------------------------------
"$BUILD/bench/filter_bench" "$work/project/.cindral/filter_output.json" "$work/ours.json" 5 >"$work/inproc.txt" || true
read -r _ inproc_ms _ inproc_methods < <(grep '^pipeline_ms' "$work/inproc.txt")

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

# start_serve NAME BINARY: starts `serve` of that binary on a port of its own
# ($port_NAME, $pid_NAME) and waits for its first /health.
start_serve() {
  local name=$1 client=$2 p
  p=$(free_port)
  (exec env -C "$work/project" HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" PATH="$work/bin:$PATH" \
    "$client" serve -u u -k k --cli-server-port "$p" --callback "$base/notify") >"$work/serve-$name.log" 2>&1 &
  eval "pid_$name=$!; port_$name=$p"
  serve_pids="$serve_pids $!"
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:$p/health" >/dev/null && break; sleep 0.1; done
}
# stop_pid PID: Ctrl-C, and a kill when slow work still holds it past 20 s.
stop_pid() {
  kill -INT "$1" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# stop_serve NAME: stops the server that start_serve started; the exit trap
# then leaves its id alone, which another process may take.
stop_serve() {
  local pid p rest=
  eval "pid=\$pid_$1"
  stop_pid "$pid"
  for p in $serve_pids; do [ "$p" = "$pid" ] || rest="$rest $p"; done
  serve_pids=$rest
}
# slow_phase NAME: the slow-client figures and the filter's answer, as "NAME key
# value" lines, while the server has not yet read the big test tree.
slow_phase() {
  local name=$1
  eval "port=\$port_$name; pid=\$pid_$name"
  echo "$name load $(load_now)"
  "$PY" "$ROOT/bench/slow_clients.py" "$port" "$pid" | sed "s/^/$name /"
  curl -fs -H 'Content-Type: application/json' -d '{"filter":"fileMethod.name ~ \"login\""}' \
    "http://127.0.0.1:$port/v1/filter" >"$work/reply.json"
  echo "$name methods $(grep -o '"type":"fileMethod"' "$work/reply.json" | wc -l)"
}
filter_once() {
  curl -s -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
    -d '{"filter":"fileMethod.name ~ \"login\""}' "http://127.0.0.1:$port/v1/filter"
}
# The wrk rounds take turns between the binaries, in an order reversed every
# other round, so a change of the machine's load during the run falls on both
# alike; each figure is the median of the rounds (ROUNDS, 3 by default). Each
# round follows one filter of its own: the rounds measure filters back to
# back, and the first filter after a quiet spell is measured apart.
# turn R NAMES...: the names in their order in odd rounds, reversed in even
# ones, so that neither binary always runs right after the other.
turn() {
  local r=$1
  shift
  if [ $((r % 2)) = 1 ]; then echo "$@"; else echo "$@" | tr ' ' '\n' | tac | tr '\n' ' '; fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
filter_rounds() {
  local rounds=${ROUNDS:-3} r n c
  for r in $(seq "$rounds"); do
    for c in 1 4; do
      for n in $(turn "$r" "$@"); do
        eval "port=\$port_$n"
        filter_once >/dev/null
        wrk_run "$c" | sed "s/^/$n $c /" >>"$work/rounds.txt"
      done
    done
  done
  for n in "$@"; do
    for c in 1 4; do
      echo "$n rps$c $(awk -v n=$n -v c=$c '$1 == n && $2 == c { print $3 }' "$work/rounds.txt" | median)"
      echo "$n p50_$c $(awk -v n=$n -v c=$c '$1 == n && $2 == c { print $4 }' "$work/rounds.txt" | median)"
      echo "$n p99_$c $(awk -v n=$n -v c=$c '$1 == n && $2 == c { print $5 }' "$work/rounds.txt" | median)"
    done
  done
}
# beside NAME: one round of wrk's filters (4 connections) while 2 loops post a
# loadYaml of a missing file and a discover refused at once, in turn; adds its
# requests/s and every call's time to the files that beside_rounds sums up.
# A loop ends with its server too.
beside() {
  local name=$1 pid i loops=
  eval "port=\$port_$name; pid=\$pid_$name"
  rm -f "$work/stop"
  for i in 1 2; do
    (while [ ! -e "$work/stop" ] && kill -0 "$pid" 2>/dev/null; do
      for call in 'loadYaml {"filePath":"missing.yaml"}' 'discover {"yamlConfig":{"version":"0.2"}}'; do
        curl -s -o /dev/null --max-time 60 -w "${call%% *} %{time_total}\n" -H 'Content-Type: application/json' \
          -d "${call#* }" "http://127.0.0.1:$port/v1/${call%% *}"
      done
    done) >>"$work/beside-$name.txt" &
    loops="$loops $!"
  done
  wrk_run 4 | awk -v n="$name" '{ print n, $1 }' >>"$work/beside-rps.txt"
  touch "$work/stop"
  wait $loops
}
# beside_rounds NAMES...: ROUNDS rounds each, in turn; "NAME key value" lines.
beside_rounds() {
  local r n
  for r in $(seq "${ROUNDS:-3}"); do
    for n in $(turn "$r" "$@"); do beside "$n"; done
  done
  for n in "$@"; do
    echo "$n beside_rps $(awk -v n=$n '$1 == n { print $2 }' "$work/beside-rps.txt" | median)"
    for call in loadYaml discover; do
      echo "$n beside_${call}_ms $(awk -v c=$call '$1 == c { print $2 * 1000 }' "$work/beside-$n.txt" | median)"
      echo "$n beside_${call}_count $(grep -c "^$call " "$work/beside-$n.txt")"
    done
  done
}
# launch KIND DIR BINARY: `serve` or `web` of that binary in DIR on a free port
# ($port, $server_pid), once it answers; stop_launched stops it.
launch() {
  local kind=$1 dir=$2 client=$3 ready=/health args
  port=$(free_port)
  args=(serve -u u -k k --cli-server-port "$port" --callback "$base/notify")
  if [ "$kind" = web ]; then
    args=(web -u u -k k --web-server-port "$port")
    ready=/v1/metadata
  fi
  (exec env -C "$dir" HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" "$client" "${args[@]}") \
    >>"$work/$kind.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:$port$ready" >/dev/null && break; sleep 0.1; done
}
stop_launched() {
  stop_pid "$server_pid"
  server_pid=
}
# burst NAME BINARY: the bursts' figures of one client binary, as "NAME
# <burst>_key value" lines: filters on serve, then job-file loads and saves
# on web.
burst() {
  local name=$1 client=$2
  launch serve "$work/burst" "$client"
  "$PY" "$ROOT/bench/burst.py" "$port" "$server_pid" 40 /v1/filter "$work/filter-body.json" | sed "s/^/$name burst_/"
  stop_launched
  launch web "$work/jobs" "$client"
  "$PY" "$ROOT/bench/burst.py" "$port" "$server_pid" 8 /v1/loadYaml "$work/load-body.json" | sed "s/^/$name load_/"
  "$PY" "$ROOT/bench/burst.py" "$port" "$server_pid" 8 /v1/saveYaml "$work/save-body.json" | sed "s/^/$name save_/"
  stop_launched
}
server_pid=
serve_pids=
# A kill that finds nothing left must not set the exit status (set -e).
trap '[ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true; [ -n "$serve_pids" ] && kill -KILL $serve_pids 2>/dev/null || true; kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$work"' EXIT

names="new"
start_serve new "$bin"
if [ -n "${BASE:-}" ]; then
  names="new base"
  start_serve base "$BASE"
fi
: >"$work/figures.txt"
for n in $names; do slow_phase "$n" >>"$work/figures.txt"; done
filter_rounds $names >>"$work/figures.txt"
# The first filter after 1 s without long work, median of 5: a server that gave
# the memory of its last work back takes it from the system again.
for n in $names; do
  eval "port=\$port_$n"
  echo "$n idle_filter_ms $(for _ in 1 2 3 4 5; do sleep 1; filter_once; done | median | awk '{ printf "%.1f", $1 * 1000 }')"
done >>"$work/figures.txt"
beside_rounds $names >>"$work/figures.txt"
for n in $names; do stop_serve "$n"; done
mkdir -p "$work/burst/.cindral" "$work/jobs"
"$PY" "$ROOT/bench/gen_test_tree.py" --small "$work/burst/.cindral/filter_output.json"
printf '{"filter":"fileMethod.name ~ \\"test\\""}' >"$work/filter-body.json"
# A job file just under the 2 MiB limit whose bulk, a `pre` list of commands,
# comes back in the load's reply; the saves write what a load of it answered.
awk 'BEGIN {
  head = "version: \"0.1\"\nrunson: linux\npre:\n"
  printf "%s", head
  for (n = length(head); n < 2000000; i++) { line = sprintf("  - echo value-of-the-command-%07d", i); print line; n += length(line) + 1 }
}' >"$work/jobs/large.yaml"
printf '{"filePath":"large.yaml"}' >"$work/load-body.json"
launch web "$work/jobs" "$bin"
curl -fs -H 'Content-Type: application/json' -d @"$work/load-body.json" "http://127.0.0.1:$port/v1/loadYaml" |
  jq -c '{relativePath: "saved.yaml", yamlContent: .data}' >"$work/save-body.json"
stop_launched
burst new "$bin" >>"$work/figures.txt"
if [ -n "${BASE:-}" ]; then burst base "$BASE" >>"$work/figures.txt"; fi
fig() { awk -v n="$1" -v k="$2" '$1 == n && $2 == k { print $3 }' "$work/figures.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

echo
printf '%-46s %10s %10s %10s\n' "filter, fileMethod.name ~ \"login\" (median of ${ROUNDS:-3})" "req/s" "p50 ms" "p99 ms"
printf '%-46s %10s %10s %10s\n' "in process (filter_bench, median of 5)" "-" "$inproc_ms" "-"
for n in $names; do
  printf '%-46s %10s %10s %10s\n' "cindral serve ($n), wrk 1 connection" "$(fig $n rps1)" "$(fig $n p50_1)" "$(fig $n p99_1)"
  printf '%-46s %10s %10s %10s\n' "cindral serve ($n), wrk 4 connections" "$(fig $n rps4)" "$(fig $n p50_4)" "$(fig $n p99_4)"
done
for n in $names; do
  printf '%-46s %10s %10s %10s\n' "cindral serve ($n), first after 1 s idle (of 5)" "-" "$(fig $n idle_filter_ms)" "-"
done
echo
printf '%-10s %12s %16s %16s %14s %14s\n' "beside" "filter req/s" "loadYaml p50 ms" "discover p50 ms" "load/discover" "pairs"
for n in $names; do
  eval "beside_$n=$(ratio "$(fig $n beside_loadYaml_ms)" "$(fig $n beside_discover_ms)")"
  eval 'printf "%-10s %12s %16s %16s %14s %14s\n" "$n" "$(fig $n beside_rps)" "$(fig $n beside_loadYaml_ms)"' \
    '"$(fig $n beside_discover_ms)" "$beside_'$n'" "$(fig $n beside_loadYaml_count)"'
done
echo "(beside: wrk's filters over 4 connections while 2 loops post a loadYaml of a missing file and a discover"
echo " refused at once, in turn; medians of ${ROUNDS:-3} rounds of 10 s; pairs: of all rounds)"
echo
printf '%-10s %12s %12s %12s %14s %14s %12s %12s\n' "" "p50/inproc" "p99/inproc" "4/1 conns" "slow p50 ms" "slow p99 ms" "slow failed" "idle MiB"
for n in $names; do
  eval "r50_$n=$(ratio "$(fig $n p50_1)" "$inproc_ms")"
  eval "r99_$n=$(ratio "$(fig $n p99_1)" "$inproc_ms")"
  eval "scale_$n=$(ratio "$(fig $n rps4)" "$(fig $n rps1)")"
  eval 'printf "%-10s %12s %12s %12s %14s %14s %12s %12s\n" "$n" "$r50_'$n'" "$r99_'$n'" "$scale_'$n'"' \
    '"$(fig $n health_p50_ms)" "$(fig $n health_p99_ms)" "$(fig $n health_failed)" "$(fig $n idle_rss_mib)"'
  echo "$n: $(fig $n idle_connections) idle connections held; load average at the start $(fig $n load)"
done
echo
printf '%-10s %12s %14s %14s %12s %12s %12s\n' "half-sent" "connections" "health p50 ms" "health p99 ms" "failed" "still held" "RSS MiB"
for n in $names; do
  printf '%-10s %12s %14s %14s %12s %12s %12s\n' "$n" "$(fig $n half_connections)" "$(fig $n half_p50_ms)" \
    "$(fig $n half_p99_ms)" "$(fig $n half_failed)" "$(fig $n half_held)" "$(fig $n half_rss_mib)"
done
echo "(slow: GET /health under 64 trickling connections and 8 long requests; half-sent: under 1,000"
echo " connections holding a 1 MiB POST /v1/filter with 64 KiB of its body sent; still held: not closed by the server)"
echo
printf '%-15s %8s %8s %10s %10s %10s %14s %14s %14s\n' "burst" "callers" "failed" "reply MiB" "idle MiB" "peak MiB" \
  "last reply MiB" "2 s after MiB" "back after ms"
for b in burst load save; do
  for n in $names; do
    printf '%-15s %8s %8s %10s %10s %10s %14s %14s %14s\n' "$n ${b/burst/filter}" "$(fig $n ${b}_callers)" \
      "$(fig $n ${b}_failed)" "$(fig $n ${b}_reply_mib)" "$(fig $n ${b}_idle_mib)" "$(fig $n ${b}_peak_mib)" \
      "$(fig $n ${b}_last_mib)" "$(fig $n ${b}_after2s_mib)" "$(fig $n ${b}_back_ms)"
  done
done
echo "(filter: POST /v1/filter at once over $(du -m "$work/burst/.cindral/filter_output.json" | cut -f1) MB on serve;"
echo " load, save: POST /v1/loadYaml of a $(du -m "$work/jobs/large.yaml" | cut -f1) MB job file and /v1/saveYaml of what it"
echo " answered, at once on web, the saves after the loads; each caller reads its reply; idle: before the burst;"
echo " back after: until the server was within 64 MiB of that)"
lim50=1.25; lim99=2.0; limbeside=0
# Each filter reads its tree on several threads: one connection already keeps
# the cores busy, so 4 connections are held to their throughput, not to a gain.
limrps4=$(fig new rps1)
if [ -n "${BASE:-}" ]; then
  lim50=$r50_base; lim99=$r99_base; limrps4=$(fig base rps4)
  limbeside=$(awk -v r="$(fig base beside_rps)" 'BEGIN { printf "%.1f", 0.9 * r }')
fi
echo "targets: p50/inproc <= $lim50, p99/inproc <= $lim99, 4 connections >= $limrps4 req/s, health p99 <= 50 ms (slow and half-sent), idle < 64 MiB,"
echo "  beside: filter req/s >= $limbeside and load/discover <= 3; 2 s after a burst within 64 MiB of idle"
if [ "$(fig new methods)" != "$inproc_methods" ]; then
  echo "MISMATCH: the endpoint gave $(fig new methods) fileMethod nodes, filter_bench $inproc_methods"
  status=1
fi
awk -v r="$r50_new" -v l="$lim50" 'BEGIN { exit !(r <= l) }' || { echo "target missed: p50"; status=1; }
awk -v r="$r99_new" -v l="$lim99" 'BEGIN { exit !(r <= l) }' || { echo "target missed: p99"; status=1; }
awk -v r="$(fig new rps4)" -v l="$limrps4" 'BEGIN { exit !(r >= l) }' || { echo "target missed: 4 connections"; status=1; }
awk -v r="$(fig new health_p99_ms)" 'BEGIN { exit !(r <= 50) }' || { echo "target missed: health p99"; status=1; }
awk -v r="$(fig new half_p99_ms)" 'BEGIN { exit !(r <= 50) }' || { echo "target missed: health p99 under half-sent bodies"; status=1; }
awk -v r="$(fig new idle_rss_mib)" 'BEGIN { exit !(r < 64) }' || { echo "target missed: idle memory"; status=1; }
awk -v r="$(fig new beside_rps)" -v l="$limbeside" 'BEGIN { exit !(r >= l) }' ||
  { echo "target missed: filters beside job-file requests"; status=1; }
awk -v r="$beside_new" 'BEGIN { exit !(r <= 3) }' || { echo "target missed: loadYaml beside filters"; status=1; }
for b in burst load save; do
  # The saves follow the loads on the same server: both against its memory before the loads.
  awk -v a="$(fig new ${b}_after2s_mib)" -v i="$(fig new ${b/save/load}_idle_mib)" 'BEGIN { exit !(a - i < 64) }' ||
    { echo "target missed: memory 2 s after a burst of ${b/burst/filter}s"; status=1; }
  [ "$(fig new ${b}_failed)" = 0 ] || { echo "burst: $(fig new ${b}_failed) ${b/burst/filter}s failed"; status=1; }
done

# ---- request bodies ----------------------------------------------------------------
# The largest body each route takes, of the content that costs it the most
# memory for its size (lists of empty texts, of small numbers), posted alone
# and 16 at once; the server's peak over its memory just before (VmHWM reset).
# Targets for the new build: alone at most 512 MiB, 16 at once at most
# 1.25 GiB over idle.
mkdir -p "$work/bodies"
"$PY" - "$work" <<'PYEOF'
import sys
work = sys.argv[1]
def padded(head, tail, size):
    n = (size - len(head) - len(tail) - 2) // 3
    return head + "[" + ",".join(['""'] * n) + "]" + tail
MiB = 1 << 20
open(f"{work}/discover-body.json", "w").write(padded('{"yamlConfig":{"version":"0.3","tests":', "}}", 4 * MiB))
open(f"{work}/analyze-body.json", "w").write(padded('{"project_file":"","tests":', "}", 4 * MiB))
open(f"{work}/filter-large-body.json", "w").write(padded('{"filter":"fileMethod.name ~ \\"cart\\"","padding":', "}", MiB))
head = '{"relativePath":"saved.yaml","yamlContent":{"runs":['
n = (4 * MiB - len(head) - 4) // 2
open(f"{work}/save-large-body.json", "w").write(head + ",".join(["0"] * n) + "]}}")
PYEOF
cp "$work/jobs/large.yaml" "$work/bodies/large.yaml"
# bodies NAME BINARY: "NAME body_<route>_<callers>_<key> value" lines.
bodies() {
  local name=$1 client=$2 kind route body callers
  for spec in serve:discover:discover-body.json serve:analyze:analyze-body.json serve:filter:filter-large-body.json \
    web:loadYaml:load-body.json web:saveYaml:save-large-body.json; do
    IFS=: read -r kind route body <<<"$spec"
    launch "$kind" "$work/bodies" "$client"
    for callers in 1 16; do
      "$PY" "$ROOT/bench/burst.py" "$port" "$server_pid" "$callers" "/v1/$route" "$work/$body" 2 |
        sed "s/^/$name body_${route}_${callers}_/"
    done
    stop_launched
  done
}
bodies new "$bin" >>"$work/figures.txt"
if [ -n "${BASE:-}" ]; then bodies base "$BASE" >>"$work/figures.txt"; fi
echo
printf '%-22s %8s %18s %14s %14s\n' "largest body" "callers" "statuses" "peak over idle" "base"
for route in discover analyze filter loadYaml saveYaml; do
  for callers in 1 16; do
    printf '%-22s %8s %18s %14s %14s\n' "$route" "$callers" "$(fig new body_${route}_${callers}_statuses)" \
      "$(fig new body_${route}_${callers}_peak_over_mib)" "$(fig base body_${route}_${callers}_peak_over_mib)"
    limit=512; [ "$callers" = 16 ] && limit=1280
    awk -v r="$(fig new body_${route}_${callers}_peak_over_mib)" -v l="$limit" 'BEGIN { exit !(r <= l) }' ||
      { echo "target missed: $route, $callers at once, over $limit MiB"; status=1; }
  done
done
echo "(MiB; discover, analyze: a 4 MiB record, filter: a 1 MiB query body, loadYaml: the burst's job file,"
echo " saveYaml: 4 MiB of small numbers; the base build takes the same bodies; targets: 512 MiB alone, 1280 at once)"

# ---- a slow service ------------------------------------------------------------
# 8 discovers of a 4 MiB job record wait on a project look-up that never
# answers while 24 of a 1 MiB record, for a project found at once, are refused
# at once (a record of another version); meanwhile the small requests of the
# dashboard's page (a filter, a load of a small job file, the list of job
# files, the health check) are timed, 10 rounds (bench/slow_service.py).
# Targets for the new build: the small requests' p99 within 2 s, no answer
# that says the server is short of memory, every quick discover answered with
# its refusal.
mkdir -p "$work/slow/.cindral"
printf '[]' >"$work/slow/.cindral/filter_output.json"
printf 'version: "0.3"\nframework:\n  name: maven/testng\n' >"$work/slow/small.yaml"
"$PY" - "$work" <<'PYEOF'
import sys
work = sys.argv[1]
def discover(project, version, size):
    head = '{"yamlConfig":{"version":"%s","project":{"id":"%s"},"tests":[' % (version, project)
    n = (size - len(head) - 4) // 3
    return head + ",".join(['""'] * n) + "]}}"
open(f"{work}/slow-large.json", "w").write(discover("slow", "0.3", 4 << 20))
open(f"{work}/slow-quick.json", "w").write(discover("quick", "0.2", 1 << 20))
open(f"{work}/mixed-discover.json", "w").write(discover("lagging", "0.2", 256 << 10))
PYEOF
slow_service() {
  local name=$1 client=$2
  launch serve "$work/slow" "$client"
  "$PY" "$ROOT/bench/slow_service.py" "$port" 8 "$work/slow-large.json" 24 "$work/slow-quick.json" 10 |
    sed "s/^/$name slow_/"
  stop_launched
}
for n in $names; do
  [ "$n" = new ] && slow_service new "$bin" >>"$work/figures.txt"
  [ "$n" = base ] && slow_service base "$BASE" >>"$work/figures.txt"
done
echo
printf '%-12s %14s %14s %14s %8s %8s %10s %14s\n' "slow service" "small p50 ms" "small p99 ms" "small max ms" \
  "failed" "503s" "quick ok" "quick p99 ms"
for n in $names; do
  printf '%-12s %14s %14s %14s %8s %8s %10s %14s\n' "$n" "$(fig $n slow_small_p50_ms)" "$(fig $n slow_small_p99_ms)" \
    "$(fig $n slow_small_max_ms)" "$(fig $n slow_small_failed)" "$(fig $n slow_short_of_memory)" \
    "$(fig $n slow_quick_ok)/24" "$(fig $n slow_quick_p99_ms)"
done
echo "(small: POST /v1/filter, /v1/loadYaml, GET /v1/fetchYaml, /health one after the other while 8 discovers of"
echo " 4 MiB wait on a project look-up that never answers and 24 of 1 MiB are refused at once; 503s: answers,"
echo " small or quick, saying the server is short of memory)"
awk -v r="$(fig new slow_small_p99_ms)" 'BEGIN { exit !(r <= 2000) }' ||
  { echo "target missed: small requests' p99 beside a slow service"; status=1; }
[ "$(fig new slow_short_of_memory)" = 0 ] || { echo "target missed: answers short of memory beside a slow service"; status=1; }
[ "$(fig new slow_quick_ok)" = 24 ] || { echo "target missed: quick discovers beside a slow service"; status=1; }

# ---- mixed callers -------------------------------------------------------------
# Filters over a test tree of about 107 MB, discovers waiting 2 s on their
# project's look-up and job-file loads, all at once, at fixed times
# (bench/mixed_load.py). Targets for the new build: no answer short of
# memory, and each kind's p99 no worse than 1.1x BASE's.
mkdir -p "$work/mixed/.cindral"
"$PY" "$ROOT/bench/gen_test_tree.py" --large "$work/mixed/.cindral/filter_output.json"
head -c 540000 "$work/jobs/large.yaml" | sed '$d' >"$work/mixed/mixed.yaml"
printf '{"filePath":"mixed.yaml"}' >"$work/mixed-load.json"
printf '{"filter":"fileMethod.name = \\"testLoginP7C7M5\\""}' >"$work/mixed-filter.json"
# mixed NAME: one round on a server of its own, as "NAME mixed_<key> value" lines.
mixed() {
  local name=$1 client=$bin
  [ "$name" = base ] && client=$BASE
  launch serve "$work/mixed" "$client"
  echo "$name mixed_load $(load_now)"
  "$PY" "$ROOT/bench/mixed_load.py" "$port" 30 "filter:/v1/filter:$work/mixed-filter.json:5000:3:200" \
    "discover:/v1/discover:$work/mixed-discover.json:500:1:500" "loadYaml:/v1/loadYaml:$work/mixed-load.json:500:1:200" |
    sed "s/^/$name mixed_/"
  stop_launched
}
# ROUNDS rounds, the binaries in turn; the medians of the times, the sums of
# the counts, and the load average at each round.
for r in $(seq "${ROUNDS:-3}"); do
  for n in $(turn "$r" $names); do mixed "$n"; done
done >"$work/mixed-rounds.txt"
for n in $names; do
  for kind in filter discover loadYaml; do
    for key in p50_ms p99_ms; do
      echo "$n mixed_${kind}_$key $(awk -v n=$n -v k=mixed_${kind}_$key '$1 == n && $2 == k { print $3 }' \
        "$work/mixed-rounds.txt" | median)"
    done
    for key in count 503 failed; do
      echo "$n mixed_${kind}_$key $(awk -v n=$n -v k=mixed_${kind}_$key '$1 == n && $2 == k { s += $3 } END { print s }' \
        "$work/mixed-rounds.txt")"
    done
  done
  echo "$n mixed_load $(awk -v n=$n '$1 == n && $2 == "mixed_load" { printf "%s%s", s, $3; s = "/" }' "$work/mixed-rounds.txt")"
done >>"$work/figures.txt"
echo
printf '%-22s %8s %10s %10s %8s %8s %20s\n' "mixed callers" "requests" "p50 ms" "p99 ms" "503s" "failed" "load average"
for n in $names; do
  for kind in filter discover loadYaml; do
    printf '%-22s %8s %10s %10s %8s %8s %20s\n' "$n $kind" "$(fig $n mixed_${kind}_count)" \
      "$(fig $n mixed_${kind}_p50_ms)" "$(fig $n mixed_${kind}_p99_ms)" "$(fig $n mixed_${kind}_503)" \
      "$(fig $n mixed_${kind}_failed)" "$(fig $n mixed_load)"
  done
done
echo "(${ROUNDS:-3} rounds of 30 s on serve, in turn: 3 filters at once of a test tree of $(du -m "$work/mixed/.cindral/filter_output.json" | cut -f1) MiB every 5 s, a"
echo " discover of a 256 KiB record whose project look-up answers after 2 s (500: its version is refused) every 0.5 s,"
echo " a load of a job file of $(du -k "$work/mixed/mixed.yaml" | cut -f1) KiB every 0.5 s; times: medians of the rounds; requests, 503s"
echo " (answers short of memory), failed: of all rounds; load average: at the start of each round)"
for kind in filter discover loadYaml; do
  [ "$(fig new mixed_${kind}_503)" = 0 ] || { echo "target missed: ${kind}s short of memory among mixed callers"; status=1; }
  [ "$(fig new mixed_${kind}_failed)" = 0 ] || { echo "target missed: ${kind}s failed among mixed callers"; status=1; }
  if [ -n "${BASE:-}" ]; then
    awk -v a="$(fig new mixed_${kind}_p99_ms)" -v b="$(fig base mixed_${kind}_p99_ms)" 'BEGIN { exit !(a <= 1.1 * b) }' ||
      { echo "target missed: ${kind} p99 among mixed callers"; status=1; }
  fi
done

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
