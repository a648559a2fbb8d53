#!/usr/bin/env bash
# Times the app upload of a real-device job, MIB MiB (default 128), ROUNDS
# rounds interleaved (default 5), medians printed with the load average:
#  - through the built client: a raw job ("runson" android, discovery command
#    printing two tests) run with `-t project --no-track` against the stand-in,
#    once with "appPath" naming the file and once with "appId" given (no
#    upload); the upload's time is the difference of the two runs, and the
#    peak RSS of each comes from /usr/bin/time. A .cindralignore keeps the
#    app out of the code archive of both runs: zipping it would take far
#    longer than the upload and bury it in noise;
#  - the library: UploadPayload of the same file in app_upload_bench;
#  - the peer: curl -F appFile=@file -F name=cindral -F type=appium to the
#    same route of the same stand-in.
# BASE=<another cindral binary> runs that client too, the same two runs with
# the same file against the same stand-in, interleaved with ours (the order
# swapped every round), and prints its figures and the ratios to it.
# Targets: the upload through the client at most 1.2 times curl's time, and
# the run with the upload peaking less than 32 MiB above the run without it.
# Not part of the tests.
# Usage: [BASE=<cindral binary>] bench/app_upload.sh [MIB] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
root=$PWD
mib="${1:-128}"
rounds="${2:-5}"
bench_build app_upload_bench
bench_client_build
bin="$CLIENT_BUILD/src/cindral"

work=$(mktemp -d)
start_fakeservice "$CLIENT_BUILD/tests/fakeservice/fakeservice" \
  --scenario "$root/tests/fixtures/discovery/raw/scenario.json"
base="http://127.0.0.1:$service_port"
route="$base/app/upload/realDevice"
for kind in upload given; do
  mkdir -p "$work/$kind/project/apps" "$work/home"
  echo "apps/" >"$work/$kind/project/.cindralignore"
done
head -c "$((mib * 1048576))" /dev/urandom >"$work/upload/project/apps/app.apk"
# The job file's check wants the app present in both runs.
ln "$work/upload/project/apps/app.apk" "$work/given/project/apps/app.apk"
job() {
  cat <<YAML
version: "0.2"
runson: android
concurrency: 2
framework:
  name: raw
  args:
    platformName: android
    appPath: apps/app.apk
$1
testDiscovery:
  type: raw
  mode: static
  command: printf 'a\nb\n'
testRunnerCommand: run \$test
YAML
}
job "" >"$work/upload/project/cindral.yaml"
job "    appId: mv://given" >"$work/given/project/cindral.yaml"
cat "$work/upload/project/apps/app.apk" >/dev/null  # read once, untimed

now() { date +%s%N; }
# One run of the client $2 (default ours) in $work/$1: its wall time in ms;
# its peak RSS in KiB in $work/$1.peak.
run_client() {
  local start
  start=$(now)
  (
    cd "$work/$1"
    env CI=true HOME="$work/home" CINDRAL_TEST_SERVICE_URL="$base" \
      /usr/bin/time -f %M -o "$work/$1.peak" "${2:-$bin}" -u bench -k bench -t project --no-track >"$work/$1.out" 2>&1
  ) || { tail -n 20 "$work/$1.out" >&2; exit 1; }
  echo $((($(now) - start) / 1000000))
}

with=() without=() library=() peer=() peak_with=() peak_without=()
base_with=() base_without=() base_peak_with=() base_peak_without=()
# BASE's two runs of one round.
run_base() {
  [ -n "${BASE:-}" ] || return 0
  base_with+=($(run_client upload "$BASE"))
  base_peak_with+=($(cat "$work/upload.peak"))
  base_without+=($(run_client given "$BASE"))
  base_peak_without+=($(cat "$work/given.peak"))
}
for ((round = 0; round < rounds; round++)); do
  ((round % 2 == 0)) || run_base
  with+=($(run_client upload))
  peak_with+=($(cat "$work/upload.peak"))
  without+=($(run_client given))
  peak_without+=($(cat "$work/given.peak"))
  ((round % 2 == 1)) || run_base

  out=$("$BUILD/bench/app_upload_bench" "$work/upload/project/apps/app.apk" "$route")
  library+=($(echo "$out" | awk '$1 == "seconds" {printf "%d", $2 * 1000}'))

  start=$(now)
  curl -sS -o /dev/null -u bench:bench -F "appFile=@$work/upload/project/apps/app.apk" -F name=cindral \
    -F type=appium "$route"
  peer+=($((($(now) - start) / 1000000)))
done

med() { printf '%s\n' "$@" | median; }
w=$(med "${with[@]}") wo=$(med "${without[@]}") l=$(med "${library[@]}") p=$(med "${peer[@]}")
pw=$(med "${peak_with[@]}") pwo=$(med "${peak_without[@]}")
upload=$((w - wo))
echo "file: $mib MiB; rounds: $rounds (medians)"
echo "run with the upload:     ${w} ms, peak RSS $((pw / 1024)) MiB"
echo "run with appId given:    ${wo} ms, peak RSS $((pwo / 1024)) MiB"
echo "upload through cindral:  ${upload} ms (the difference)"
echo "UploadPayload in process: ${l} ms"
echo "curl -F:                 ${p} ms"
echo "ratio (cindral upload / curl): $(echo "scale=2; $upload / $p" | bc), (library / curl): $(echo "scale=2; $l / $p" | bc)"
echo "peak RSS added by the upload: $(((pw - pwo) / 1024)) MiB (target below 32)"
if [ -n "${BASE:-}" ]; then
  bw=$(med "${base_with[@]}") bwo=$(med "${base_without[@]}")
  bpw=$(med "${base_peak_with[@]}") bpwo=$(med "${base_peak_without[@]}")
  bupload=$((bw - bwo))
  echo "BASE ($BASE): run with the upload ${bw} ms (peak RSS $((bpw / 1024)) MiB)," \
    "with appId given ${bwo} ms (peak RSS $((bpwo / 1024)) MiB), upload ${bupload} ms (the difference)"
  echo "ratio to BASE (medians): run with the upload $(echo "scale=2; $w / $bw" | bc)," \
    "run with appId given $(echo "scale=2; $wo / $bwo" | bc), upload $(echo "scale=2; $upload / $bupload" | bc)"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
