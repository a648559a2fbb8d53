#!/usr/bin/env bash
# A job of many stage events (100,000 by default) followed with --download-logs
# against the stand-in, on the release build. Prints the exit code, whether the
# summary came, the peak resident set, the highest thread count seen in
# /proc/<pid>/status, the stage logs fetched, the wall time and the load
# average. Limits: peak resident set under 256 MB, fewer than 100 threads.
# Not part of the tests. Usage: bench/stage_flood.sh [stages]
set -euo pipefail
cd "$(dirname "$0")/.."
stages="${1:-100000}"

cmake --preset release >/dev/null
cmake --build --preset release -j 3 --target cindral fakeservice >/dev/null

work=$(mktemp -d)
python3 - "$stages" >"$work/scenario.json" <<'EOF'
import json, sys
stages = int(sys.argv[1])
scenario = json.load(open("tests/fixtures/demo/scenario.json"))
job = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04"
stage = {"jobId": job, "taskId": "task-1", "stageId": "s{{n}}", "stageType": "scenario", "status": "completed",
         "name": "stage {{n}}", "order": 1, "link": "https://logs.example/s{{n}}?sig=x", "taskNumber": 1,
         "started_at": "2026-01-05T10:00:00Z", "updated_at": "2026-01-05T10:00:04Z"}
for route in scenario["routes"]:
    if route["path"] == "/api/v1/sse/cindral":
        route["replies"] = [{"repeat": 0, "stream_end": "hold", "events": [
            {"name": "connection", "data": {}},
            {"name": "JOB_UPDATED", "data": {"jobId": job, "status": "running"}},
            {"name": "STAGE_UPDATED", "repeat": stages, "data": stage},
            {"name": "JOB_UPDATED", "delay_ms": 1000, "data": {"jobId": job, "status": "completed"}}]}]
json.dump(scenario, sys.stdout)
EOF

build/release/tests/fakeservice/fakeservice --scenario "$work/scenario.json" >"$work/port" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
cp -r tests/fixtures/demo/project "$work/project"

# Real waits: the stream's 30 s of silence must not end the job early.
python3 - "$work" "$port" "$PWD/build/release/src/cindral" <<'EOF'
import os, subprocess, sys, threading, time
work, port, client = sys.argv[1], sys.argv[2], sys.argv[3]
env = dict(os.environ, HOME=work, CI="true", CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:" + port)
start = time.monotonic()
out = open(os.path.join(work, "out.txt"), "wb")
proc = subprocess.Popen([client, "-u", "bench", "-k", "bench-key", "-t", "project",
                         "--download-logs"], cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
most = 0
def watch():
    global most
    while proc.poll() is None:
        try:
            for line in open("/proc/%d/status" % proc.pid):
                if line.startswith("Threads:"):
                    most = max(most, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
watcher = threading.Thread(target=watch)
watcher.start()
_, status, usage = os.wait4(proc.pid, 0)
proc.returncode = os.waitstatus_to_exitcode(status)
watcher.join()
elapsed = time.monotonic() - start
text = open(os.path.join(work, "out.txt"), "rb").read().decode("utf-8", "replace")
logs = 0
for _, _, files in os.walk(os.path.join(work, "project", "logs")):
    logs += len(files)
print("exit code: %d  summary: %s  peak RSS: %.1f MB (limit 256)  most threads: %d (limit 100)  "
      "stage logs saved: %d  wall: %.1f s  load average: %s" %
      (proc.returncode, "yes" if "\n COMPLETED \n" in text else "no", usage.ru_maxrss / 1024.0, most, logs,
       elapsed, " ".join(open("/proc/loadavg").read().split()[:3])))
EOF
