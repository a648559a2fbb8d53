#!/usr/bin/env python3
"""A burst of the same POST against a local server on 127.0.0.1, then idle.

CALLERS connections post the body of BODY_FILE to PATH at once, each reading
its whole reply; the server's VmRSS (pid) is read before the burst, at the
last reply, and every 50 ms after it for WATCH seconds. The server's peak
(VmHWM) is reset before the burst.

Prints "name value" lines: callers, failed (replies other than 200),
statuses (each status and how many gave it), reply_mib (the largest reply),
idle_mib, peak_mib (VmHWM), peak_over_mib (the peak over idle), last_mib (at
the last reply), after2s_mib (2 s after it), back_ms (from the last reply
until VmRSS was within 64 MiB of the idle figure; "-" when it was not within
WATCH seconds).

  burst.py PORT PID CALLERS PATH BODY_FILE [WATCH]
"""
import http.client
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
    port, pid, callers, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(sys.argv[5], "rb") as f:
        body = f.read()
    watch = float(sys.argv[6]) if len(sys.argv) > 6 else 10.0

    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    idle = status_kib(pid, "VmRSS:")
    sizes = [0] * callers
    statuses = [0] * callers
    go = threading.Barrier(callers)

    def call(i):
        conn = http.client.HTTPConnection(HOST, port, timeout=600)
        try:
            conn.connect()
            go.wait()
            conn.request("POST", path, body, {"Content-Type": "application/json"})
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

    print(f"callers {callers}")
    print(f"failed {sum(1 for s in statuses if s != 200)}")
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    print("statuses " + ",".join(f"{s}x{n}" for s, n in sorted(counts.items())))
    print(f"reply_mib {max(sizes) / 1048576:.1f}")
    print(f"idle_mib {mib(idle)}")
    peak = status_kib(pid, "VmHWM:")
    print(f"peak_mib {mib(peak)}")
    print(f"peak_over_mib {mib(peak - idle)}")
    print(f"last_mib {mib(at_last)}")
    print(f"after2s_mib {mib(after2)}")
    print(f"back_ms {back_ms}")


if __name__ == "__main__":
    main()
