#!/usr/bin/env bash
# Times command-mode test discovery of a generated list of LINES (default one
# million, about 40 MB, with blanks, carriage returns and empty lines) three
# ways in one run, ROUNDS rounds interleaved (default 3), medians printed with
# the load average:
#  - through the built client: a version "0.1" job ("autosplit", static command
#    `cat list.txt`) run with `-t project --no-track` against the stand-in
#    (the demo scenario); the stage is the time between the run's log lines
#    "Test Discovery Command: ..." and "Test Discovery Result: ..." in
#    cindral-cli.log, peak memory from /usr/bin/time;
#  - the library: Discover of the same command in discovery_bench, its
#    listing written to /dev/null;
#  - the peer: sed trimming the lines and dropping the empty ones.
# Target: the stage through the client at most 1.5 times sed's time, with the
# same number of tests. Not part of the tests.
# Usage: bench/discovery_lines.sh [LINES] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
root=$PWD
lines="${1:-1000000}"
rounds="${2:-3}"
bench_build discovery_bench
bench_client_build
bin="$CLIENT_BUILD/src/cindral"

work=$(mktemp -d)
start_fakeservice "$CLIENT_BUILD/tests/fakeservice/fakeservice" --scenario "$root/tests/fixtures/demo/scenario.json"
mkdir -p "$work/run/project" "$work/home"
list="$work/run/project/list.txt"
# One line in ten is empty; others carry blanks, tabs or a carriage return.
awk -v n="$lines" 'BEGIN {
  for (i = 0; i < n; i++) {
    m = i % 10
    if (m == 3) print ""
    else if (m == 5) printf "  com.example.shop.Module%07d.CheckoutTest \r\n", i
    else if (m == 7) printf "\tcom.example.shop.Module%07d.CheckoutTest\n", i
    else printf "com.example.shop.Module%07d.CheckoutTests\r\n", i
  }
}' >"$list"
cat >"$work/run/project/cindral.yaml" <<'YAML'
version: "0.1"
runson: linux
autosplit: true
concurrency: 2
testDiscovery:
  type: raw
  mode: static
  command: cat list.txt
testRunnerCommand: run $test
YAML
cat "$list" >/dev/null  # read once, untimed

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms_of() { date -d "$1" +%s%3N; }
# The time field of the first log entry whose message starts with $1.
entry_time() {
  zcat -f "$work/run"/cindral-cli*.log* | grep -F "\"msg\":\"$1" | grep -o '"time":"[^"]*"' | head -n1 | cut -d'"' -f4
}

client=() library=() peer=() peaks=()
for ((round = 0; round < rounds; round++)); do
  rm -f "$work/run"/cindral-cli*.log*
  (
    cd "$work/run"
    env CI=true HOME="$work/home" CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$service_port" \
      /usr/bin/time -f %M -o "$work/peak" "$bin" -u bench -k bench -t project --no-track >"$work/out" 2>&1
  ) || { tail -n 20 "$work/out" >&2; exit 1; }
  from=$(entry_time "Test Discovery Command: ")
  to=$(entry_time "Test Discovery Result: ")
  client+=($(($(ms_of "$to") - $(ms_of "$from"))))
  peaks+=($(cat "$work/peak"))
  listed=$(grep -o 'Test Discovery Result: [0-9]*' "$work/out" | head -n1 | awk '{print $4}')

  out=$("$BUILD/bench/discovery_bench" "$work/run/project" "cat list.txt")
  library+=($(echo "$out" | awk '$1 == "seconds" {printf "%d", $2 * 1000}'))
  tests=$(echo "$out" | awk '$1 == "tests" {print $2}')

  start=$(now)
  sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list" >"$work/sed.out"
  peer+=($((($(now) - start) / 1000000)))
  sed_count=$(wc -l <"$work/sed.out")
done

c=$(printf '%s\n' "${client[@]}" | median)
l=$(printf '%s\n' "${library[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
peak=$(printf '%s\n' "${peaks[@]}" | median)
echo "list: $lines lines, $(($(stat -c %s "$list") / 1048576)) MB; rounds: $rounds (medians)"
echo "tests: client lists $listed, library $tests, sed $sed_count"
echo "discovery stage through cindral: ${c} ms, peak RSS of the run $((peak / 1024)) MB"
echo "Discover in process:             ${l} ms"
echo "sed:                             ${p} ms"
echo "ratio (cindral stage / sed): $(echo "scale=2; $c / $p" | bc), (library / sed): $(echo "scale=2; $l / $p" | bc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$listed" = "$sed_count" ] && [ "$tests" = "$sed_count" ] || { echo "test counts differ" >&2; exit 1; }
