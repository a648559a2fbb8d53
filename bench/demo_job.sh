#!/usr/bin/env bash
# The time of a whole demonstration job, as scripts/demo runs it: the release
# client on the sample project of tests/fixtures/demo against the stand-in,
# with --download-logs --download-artifacts --download-report
# --exclude-external-binaries (archive, uploads, dispatch, tracking, summary
# and the downloads), RUNS runs (default 5), each in a fresh folder and home.
# BASE=<another cindral binary> runs that one too against the same stand-in,
# the runs interleaved (the order swapped every round). Prints the medians of
# the wall time and of the client's CPU time (user + system), the ratios to
# BASE, and for one more untimed run of each the requests the
# stand-in received and the TCP connections the client opened to it (counted
# with strace, when it is there), which shows how connections are reused;
# with the load average. Not part of the tests.
# Usage: [BASE=<cindral binary>] bench/demo_job.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
root=$PWD
runs="${1:-5}"
bench_client_build
bin="$CLIENT_BUILD/src/cindral"

work=$(mktemp -d)
start_fakeservice "$CLIENT_BUILD/tests/fakeservice/fakeservice" --scenario "$root/tests/fixtures/demo/scenario.json" \
  --log "$work/requests.jsonl" --blob-dir "$work/blobs"
touch "$work/requests.jsonl"

now() { date +%s%N; }
# run_job NAME BINARY [WRAPPER...]: one whole job in a fresh folder
# $work/NAME; its wall time and its CPU time in ms. A job that fails ends the
# benchmark.
run_job() {
  local name=$1 client=$2 dir="$work/$1" start code=0
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -r "$root/tests/fixtures/demo/project" "$dir/project"
  start=$(now)
  (cd "$dir" && HOME="$dir" CI=true CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$service_port" \
    "$@" /usr/bin/time -f '%U %S' -o "$dir.cpu" "$client" --user demo-user --key demo-key --target-directory project \
    --download-logs --download-artifacts --download-report --exclude-external-binaries) >"$dir.out" 2>&1 || code=$?
  local ms=$((($(now) - start) / 1000000))
  if [ "$code" -ne 0 ]; then
    echo "$name: the job exited $code" >&2
    tail -n 20 "$dir.out" >&2
    exit 1
  fi
  echo "$ms $(awk '{ printf "%d", ($1 + $2) * 1000 }' "$dir.cpu")"
}

names=(new)
declare -A client=([new]="$bin")
if [ -n "${BASE:-}" ]; then
  names+=(base)
  client[base]=$BASE
fi

# One untimed run of each first (it also warms the caches): requests, connections, files left.
declare -A requests connections files
for n in "${names[@]}"; do
  before=$(wc -l <"$work/requests.jsonl")
  if command -v strace >/dev/null; then
    run_job "$n" "${client[$n]}" strace -f -qq -e trace=connect -o "$work/$n.strace" >/dev/null
    connections[$n]=$(grep -c "sin_port=htons($service_port)" "$work/$n.strace" || true)
  else
    run_job "$n" "${client[$n]}" >/dev/null
    connections[$n]="-"
  fi
  requests[$n]=$(($(wc -l <"$work/requests.jsonl") - before))
  files[$n]=$(find "$work/$n/project" -type f | wc -l)
done

load_start=$(load_now)
declare -A wall cpu
for ((round = 0; round < runs; round++)); do
  order=("${names[@]}")
  if ((round % 2 == 1)) && [ "${#names[@]}" -eq 2 ]; then order=(base new); fi
  for n in "${order[@]}"; do
    out=$(run_job "$n" "${client[$n]}")
    read -r ms cpu_ms <<<"$out"
    wall[$n]+="$ms " cpu[$n]+="$cpu_ms "
  done
done

echo "whole demo job (scripts/demo's run), $runs runs each, interleaved"
printf '%-6s %10s %10s %10s %12s %12s %14s %12s\n' "" "median ms" "min ms" "max ms" "CPU ms" "requests" "connections" "files left"
declare -A med med_cpu
for n in "${names[@]}"; do
  med[$n]=$(printf '%s\n' ${wall[$n]} | median)
  med_cpu[$n]=$(printf '%s\n' ${cpu[$n]} | median)
  printf '%-6s %10s %10s %10s %12s %12s %14s %12s\n' "$n" "${med[$n]}" \
    "$(printf '%s\n' ${wall[$n]} | sort -g | head -n1)" "$(printf '%s\n' ${wall[$n]} | sort -g | tail -n1)" \
    "${med_cpu[$n]}" "${requests[$n]}" "${connections[$n]}" "${files[$n]}"
done
echo "runs (wall ms): $(for n in "${names[@]}"; do printf '%s: %s ' "$n" "${wall[$n]}"; done)"
if [ -n "${BASE:-}" ]; then
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
  echo "ratio new / base (medians): wall $(ratio "${med[new]}" "${med[base]}"), CPU $(ratio "${med_cpu[new]}" "${med_cpu[base]}")"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (1-minute at the start of the timed runs: $load_start)"
