#!/usr/bin/env bash
# Runs a command against the stand-in service:
#   with-service.sh [--blob-dir DIR] [--service-arg ARG]... SCENARIO LOG -- COMMAND...
# starts the stand-in (FAKESERVICE, else the dev build's) with the scenario and
# the extra arguments, appending its request log to LOG (and writing stored
# blobs below DIR), points the client at it (CINDRAL_TEST_SERVICE_URL),
# shortens the client's waits (CINDRAL_WAIT_SCALE=0.001), turns colours off
# (CI=true), runs the command and returns its exit code. When the stand-in
# runs the SSH stand-ins of the tunnel host (--service-arg --tunnel-probe
# --service-arg SPEC), the probe goes to them (CINDRAL_TEST_TUNNEL_PROBE) and
# expects their host key (BRS_TUNNEL_HOST_KEY). The stand-in is stopped on
# every way out.
set -u

usage() {
  echo "usage: with-service.sh [--blob-dir DIR] [--service-arg ARG]... SCENARIO LOG -- COMMAND..." >&2
  exit 2
}

blob_dir=""
service_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --blob-dir)
      [ $# -ge 2 ] || usage
      blob_dir=$2
      shift 2
      ;;
    --service-arg)
      [ $# -ge 2 ] || usage
      service_args+=("$2")
      shift 2
      ;;
    *) break ;;
  esac
done
[ $# -ge 4 ] || usage
scenario=$1
log=$2
shift 2
[ "$1" = "--" ] || usage
shift

root=$(cd "$(dirname "$0")/../.." && pwd)
service=${FAKESERVICE:-$root/build/dev/tests/fakeservice/fakeservice}
if [ ! -x "$service" ]; then
  echo "with-service.sh: no stand-in at $service (build the dev preset or set FAKESERVICE)" >&2
  exit 2
fi

portfile=$(mktemp)
args=(--scenario "$scenario" --log "$log")
[ -n "$blob_dir" ] && args+=(--blob-dir "$blob_dir")
args+=("${service_args[@]}")
"$service" "${args[@]}" >"$portfile" &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$portfile"
}
trap cleanup EXIT

port=""
for _ in $(seq 1 200); do
  port=$(head -n 1 "$portfile")
  [ -n "$port" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with-service.sh: the stand-in did not start" >&2
    exit 2
  fi
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "with-service.sh: the stand-in gave no port" >&2
  exit 2
fi

# The SSH stand-ins' line: {"ssh22":P,"ssh443":P,"ws":"ws://...","host_key":"SHA256:..."}.
tunnel=$(sed -n 2p "$portfile")
if [ -n "$tunnel" ]; then
  field() { printf '%s' "$tunnel" | sed -E "s/.*\"$1\":\"?([^\",}]*).*/\1/"; }
  export CINDRAL_TEST_TUNNEL_PROBE="host=127.0.0.1 ssh22=$(field ssh22) ssh443=$(field ssh443) ws=$(field ws)"
  export BRS_TUNNEL_HOST_KEY="$(field host_key)"
fi

export CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$port"
export CINDRAL_WAIT_SCALE=0.001
export CI=true
"$@"
exit $?
