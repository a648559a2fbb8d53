#!/usr/bin/env bash
# Fetching a discovery engine of 64 MiB (incompressible) from the stand-in
# (a "body_file" reply), ROUNDS rounds interleaved (default 5), medians of:
# - in process: the NuGet builder's Setup (engine_download_bench): the tool
#   check with a fake "dotnet", the engine's range and the engine itself;
# - through the client: POST /v1/discover of `cindral serve` (release build)
#   for a "nuget" project without the engine: the project check, the same
#   Setup, then the engine run (it writes a small test tree) and the summary;
# - the peer: `curl -o` of the same URL.
# Target: each at most 1.2 times curl's time. Prints the load average; not
# part of the tests.
# Usage: bench/engine_download.sh [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
rounds="${1:-5}"
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
bench_build cindral fakeservice engine_download_bench
bin="$BUILD/src/cindral"
work=$(mktemp -d)

# The engine: a script that writes the fixture tree for "parse" and then
# ends, followed by 64 MiB it never reads.
engine="$work/engine"
{
  printf '#!/bin/sh\ncase "$1" in parse) cp "%s" "$5";; esac\nexit 0\n' \
    "$ROOT/tests/fixtures/discovery/v3_engine/output.json"
  head -c $((64 * 1024 * 1024)) /dev/urandom
} >"$engine"
jq --arg engine "$engine" '.routes += [
  {"method": "POST", "path": "/notify", "replies": [{"status": 200, "body": {}}]},
  {"method": "GET", "path": "/tovald/v1.0/project/p1",
   "replies": [{"status": 200, "body": {"status": "success", "data": {"id": "p1", "name": "Shop", "type": "custom"}}}]},
  {"method": "GET", "path": "/tovald/v1.0/asset-version/Taskwell-dotnet-8-linux",
   "replies": [{"status": 200, "body": {"name": "Taskwell-dotnet-8-linux", "min": "1.0.0", "max": "1.4.0"}}]},
  {"method": "GET", "path": "/cindral/csharp-runner/Taskwell-dotnet-8-linux-1.4.0",
   "replies": [{"status": 200, "body_file": $engine}]}]' \
  "$ROOT/tests/fixtures/demo/scenario.json" >"$work/scenario.json"
start_fakeservice "$BUILD/tests/fakeservice/fakeservice" --scenario "$work/scenario.json" --log /dev/null
base="http://127.0.0.1:$service_port"
url="$base/cindral/csharp-runner/Taskwell-dotnet-8-linux-1.4.0"

mkdir -p "$work/bin" "$work/home" "$work/project"
printf '#!/bin/sh\nprintf "NuGet Command Line\\n6.8.0.122\\n"\n' >"$work/bin/dotnet"
chmod +x "$work/bin/dotnet"
export PATH="$work/bin:$PATH" CINDRAL_TEST_SERVICE_URL="$base"

port=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/project" && exec env HOME="$work/home" CI=true \
  "$bin" serve -u u -k k --cli-server-port "$port" --callback "$base/notify") >"$work/serve.log" 2>&1 &
serve_pid=$!
trap 'kill -INT "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true;
      kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 300); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
body='{"yamlConfig":{"version":"0.3","runson":"linux","project":{"id":"p1"},"framework":{"name":"nuget"}},"localEnv":{}}'

ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
ours=() served=() peer=()
for ((round = 0; round < rounds; round++)); do
  rm -rf "$work/lib"
  mkdir "$work/lib"
  out=$("$BUILD/bench/engine_download_bench" "$work/lib")
  ours+=($(echo "$out" | awk '$1 == "ms" {print $2}'))
  [ "$(echo "$out" | awk '$1 == "bytes" {print $2}')" = "$(stat -c %s "$engine")" ] || { echo "engine incomplete"; exit 1; }

  rm -rf "$work/project/.cindral"
  t=$(curl -s -o "$work/reply.json" -w '%{time_total}' -H 'Content-Type: application/json' -d "$body" \
    "http://127.0.0.1:$port/v1/discover")
  grep -q '"status":"success"' "$work/reply.json" || { echo "discover failed: $(cat "$work/reply.json")"; exit 1; }
  served+=($(ms "$t"))

  rm -f "$work/curl.out"
  t=$(curl -s -o "$work/curl.out" -w '%{time_total}' "$url")
  peer+=($(ms "$t"))
done

o=$(printf '%s\n' "${ours[@]}" | median)
s=$(printf '%s\n' "${served[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
echo "engine: $(($(stat -c %s "$engine") / 1048576)) MiB; rounds: $rounds (medians)"
printf '%-52s %10s\n' "" "ms"
printf '%-52s %10s\n' "NuGet Setup in process (engine_download_bench)" "$o"
printf '%-52s %10s\n' "cindral serve, POST /v1/discover (fetch + run)" "$s"
printf '%-52s %10s\n' "curl -o" "$p"
r1=$(awk -v a="$o" -v b="$p" 'BEGIN { printf "%.2f", a / b }')
r2=$(awk -v a="$s" -v b="$p" 'BEGIN { printf "%.2f", a / b }')
echo "ratio in process / curl: $r1; serve / curl: $r2 (target <= 1.20)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
awk -v r="$r1" 'BEGIN { exit !(r <= 1.2) }' || { echo "target missed: in process"; status=1; }
awk -v r="$r2" 'BEGIN { exit !(r <= 1.2) }' || { echo "target missed: serve"; status=1; }
exit "$status"
