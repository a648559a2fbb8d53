#!/usr/bin/env python3
"""A burst of filter requests against a local server on 127.0.0.1, then idle.

CALLERS connections post the same query to /v1/filter at once, each reading
its whole reply; the server's VmRSS (pid) is read before the burst, at the
last reply, and every 50 ms after it for WATCH seconds.

Prints "name value" lines: burst_callers, burst_failed, burst_reply_mib (the
largest reply), burst_idle_mib, burst_peak_mib (VmHWM), burst_last_mib (at the
last reply), burst_after2s_mib (2 s after it), burst_back_ms (from the last
reply until VmRSS was within 64 MiB of the idle figure; "-" when it was not
within WATCH seconds).

  filter_burst.py PORT PID [CALLERS] [QUERY] [WATCH]
"""
import http.client
import json
import sys
import threading
import time

HOST = "127.0.0.1"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def mib(kib):
    return f"{kib / 1024:.1f}"


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    callers = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    query = sys.argv[4] if len(sys.argv) > 4 else 'fileMethod.name ~ "test"'
    watch = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0
    body = json.dumps({"filter": query})

    idle = status_kib(pid, "VmRSS:")
    sizes = [0] * callers
    statuses = [0] * callers
    go = threading.Barrier(callers)

    def call(i):
        conn = http.client.HTTPConnection(HOST, port, timeout=600)
        try:
            conn.connect()
            go.wait()
            conn.request("POST", "/v1/filter", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            sizes[i] = len(r.read())
            statuses[i] = r.status
        except Exception:
            statuses[i] = -1
        finally:
            conn.close()

    threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    last = time.monotonic()
    at_last = status_kib(pid, "VmRSS:")
    back_ms = "-"
    after2 = None
    while True:
        now = time.monotonic() - last
        rss = status_kib(pid, "VmRSS:")
        if back_ms == "-" and rss - idle < 64 * 1024:
            back_ms = f"{now * 1000:.0f}"
        if after2 is None and now >= 2.0:
            after2 = rss
        if now >= watch or (after2 is not None and back_ms != "-"):
            break
        time.sleep(0.05)
    if after2 is None:
        after2 = status_kib(pid, "VmRSS:")

    print(f"burst_callers {callers}")
    print(f"burst_failed {sum(1 for s in statuses if s != 200)}")
    print(f"burst_reply_mib {max(sizes) / 1048576:.1f}")
    print(f"burst_idle_mib {mib(idle)}")
    print(f"burst_peak_mib {mib(status_kib(pid, 'VmHWM:'))}")
    print(f"burst_last_mib {mib(at_last)}")
    print(f"burst_after2s_mib {mib(after2)}")
    print(f"burst_back_ms {back_ms}")


if __name__ == "__main__":
    main()
