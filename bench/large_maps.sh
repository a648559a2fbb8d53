#!/usr/bin/env bash
# Job files whose bulk is a map against job files whose bulk is a list, through
# `cindral web` (release build): POST /v1/loadYaml of a version "0.1" job file
# whose `env` map holds the entries, and of one of the same size whose `pre`
# list holds them; then POST /v1/saveYaml of what each load answered. At 512,
# 1024 and 2040 KiB (the job-file limit is 2 MiB), median of ROUNDS (default
# 3) for each figure. Target: the map loads and saves within 2x the time of
# the list of its size, at every size.
# BASE=<another cindral binary> measures that one in the same run, side by
# side (median of BASE_ROUNDS, default 1: a client whose map work grows with
# the square of its size takes minutes at 2 MB). Prints the load average at
# each size and at the end; not part of the tests.
# Usage: [BASE=<cindral binary>] [ROUNDS=3] [BASE_ROUNDS=1] bench/large_maps.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"
cd "$ROOT"
cmake --preset release >/dev/null
cmake --build --preset release --target cindral fakeservice >/dev/null
bin="$ROOT/build/release/src/cindral"
work=$(mktemp -d)
start_serve_standin "$ROOT/build/release/tests/fakeservice/fakeservice"
mkdir -p "$work/project" "$work/home"

sizes=(512 1024 2040)
# The job file of about $2 KiB whose `env` map ($1 = map) or `pre` list holds
# its entries, one a line, the lines of both kinds alike in length.
job_file() {
  awk -v kind="$1" -v bytes=$(($2 << 10)) 'BEGIN {
    printf "version: \"0.1\"\nrunson: linux\n%s:\n", (kind == "map" ? "env" : "pre")
    for (i = 0; n < bytes; i++) {
      if (kind == "map") line = sprintf("  SHOP_VARIABLE_%07d: value-of-the-variable-%07d", i, i)
      else line = sprintf("  - echo value-of-the-command-%07d-%07d", i, i)
      print line
      n += length(line) + 1
    }
  }'
}
for kib in "${sizes[@]}"; do
  for kind in list map; do job_file "$kind" "$kib" >"$work/project/$kind-$kib.yaml"; done
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
web_pid=""
stop_web() {
  [ -n "$web_pid" ] || return 0
  kill -INT "$web_pid" 2>/dev/null || true
  wait "$web_pid" 2>/dev/null || true
  web_pid=""
}
trap 'stop_web; kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$work"' EXIT

# Seconds that one POST of the body file $2 to the route $1 took (reply in
# $work/reply); fails unless the answer is 200.
post_time() {
  local out
  out=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' -X POST -H 'Content-Type: application/json' \
    --data-binary @"$2" "http://127.0.0.1:$port$1")
  [ "${out%% *}" = 200 ] || { echo "$1 answered ${out%% *}: $(head -c 300 "$work/reply")" >&2; return 1; }
  echo "${out#* }"
}

# measure NAME BINARY ROUNDS: "NAME KIB KIND load|save SECONDS" lines, medians.
measure() {
  local name=$1 client=$2 rounds=$3 kib kind r
  port=$(free_port)
  (exec env -C "$work/project" HOME="$work/home" CI=true CINDRAL_TEST_SERVICE_URL="$base" \
    "$client" web -u u -k k --web-server-port "$port") >"$work/web-$name.log" 2>&1 &
  web_pid=$!
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:$port/v1/metadata" >/dev/null && break; sleep 0.1; done
  for kib in "${sizes[@]}"; do
    for kind in list map; do
      printf '{"filePath":"%s-%s.yaml"}' "$kind" "$kib" >"$work/load.json"
      : >"$work/loads" && : >"$work/saves"
      for ((r = 0; r < rounds; r++)); do
        post_time /v1/loadYaml "$work/load.json" >>"$work/loads"
        jq -c --arg p "saved-$kind-$kib.yaml" '{relativePath: $p, yamlContent: .data}' "$work/reply" >"$work/save.json"
        post_time /v1/saveYaml "$work/save.json" >>"$work/saves"
      done
      echo "$name $kib $kind load $(median <"$work/loads")"
      echo "$name $kib $kind save $(median <"$work/saves")"
    done
    echo "$name $kib load-average $(load_now)"
  done
  stop_web
}

measure ours "$bin" "${ROUNDS:-3}" >"$work/figures"
[ -z "${BASE:-}" ] || measure base "$BASE" "${BASE_ROUNDS:-1}" >>"$work/figures"

status=0
fig() { awk -v n="$1" -v kib="$2" -v k="$3" -v w="$4" '$1 == n && $2 == kib && $3 == k && $4 == w { print $5 }' "$work/figures"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
printf '%-6s %4s  %-5s %9s %9s %8s  %s\n' binary KiB route "list s" "map s" map/list "load average"
for name in ours ${BASE:+base}; do
  for kib in "${sizes[@]}"; do
    for route in load save; do
      list=$(fig "$name" "$kib" list "$route")
      map=$(fig "$name" "$kib" map "$route")
      r=$(ratio "$map" "$list")
      printf '%-6s %4s  %-5s %9.3f %9.3f %8s  %s\n' "$name" "$kib" "$route" "$list" "$map" "${r}x" \
        "$(awk -v n="$name" -v kib="$kib" '$1 == n && $2 == kib && $3 == "load-average" { print $4 }' "$work/figures")"
      if [ "$name" = ours ] && ! awk -v r="$r" 'BEGIN { exit !(r <= 2.0) }'; then
        echo "target missed: the map takes more than 2x the list's time"
        status=1
      fi
    done
  done
done
echo "entries at 2040 KiB: map $(grep -c '^  SHOP' "$work/project/map-2040.yaml"), list $(grep -c '^  -' "$work/project/list-2040.yaml")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
