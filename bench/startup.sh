#!/usr/bin/env bash
# Times the start-up of the client: runs "cindral --version" 200 times and
# prints the mean wall time per run, next to the same loop over /bin/true so the
# machine's own process-start cost can be subtracted.
# Usage: bench/startup.sh [path/to/cindral] [runs]
set -euo pipefail

bin="${1:-build/release/src/cindral}"
runs="${2:-200}"
[ -x "$bin" ] || { echo "no executable at $bin (build it first or pass its path)" >&2; exit 1; }

# Mean microseconds per run of the given command.
per_run_us() {
  "$@" >/dev/null  # warm the page cache
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 / runs ))
}

client=$(per_run_us "$bin" --version)
baseline=$(per_run_us /bin/true)
echo "runs: $runs  cindral --version: ${client} us/run  /bin/true: ${baseline} us/run  difference: $((client - baseline)) us/run"
