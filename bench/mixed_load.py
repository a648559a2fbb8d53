#!/usr/bin/env python3
"""Mixed callers of a local `serve` at once, for SECONDS: every KIND is
"name:path:body_file:every_ms:at_once:status", at_once POSTs of that body
every every_ms milliseconds, each on a connection of its own, whether or not
the ones before have been answered, so that each build gets the same
requests at the same times; status is the answer the request itself gives (a
filter 200, a discover refused for its version 500). Every request is waited
for to its answer.

Prints "name value" lines for each kind: <name>_count (requests),
<name>_p50_ms and <name>_p99_ms (over every answer), <name>_503 (answers
saying the server is short of memory) and <name>_failed (any other answer,
or none).

  mixed_load.py PORT SECONDS KIND...
"""
import http.client
import sys
import threading
import time

HOST = "127.0.0.1"


def post(port, path, body):
    conn = http.client.HTTPConnection(HOST, port, timeout=300)
    start = time.monotonic()
    try:
        conn.request("POST", path, body, {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, r.read(), time.monotonic() - start
    except Exception:
        return -1, b"", time.monotonic() - start
    finally:
        conn.close()


def pct(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    kinds = []
    for spec in sys.argv[3:]:
        name, path, body_file, every_ms, at_once, status = spec.split(":")
        with open(body_file, "rb") as f:
            kinds.append((name, path, f.read(), int(every_ms) / 1000, int(at_once), int(status)))
    results = {k[0]: [] for k in kinds}
    lock = threading.Lock()
    callers = []

    def one(name, path, body):
        r = post(port, path, body)
        with lock:
            results[name].append(r)

    # Every kind's requests at their times, the kinds interleaved.
    start = time.monotonic()
    schedule = sorted((i * every, name, path, body) for name, path, body, every, at_once, _ in kinds
                      for i in range(int(seconds / every)) for _ in range(at_once))
    for at, name, path, body in schedule:
        delay = start + at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = threading.Thread(target=one, args=(name, path, body))
        t.start()
        callers.append(t)
    for t in callers:
        t.join()
    for name, _, _, _, _, status in kinds:
        got = results[name]
        times = [took for _, _, took in got]
        short = sum(1 for s, text, _ in got if s == 503 and b"short of memory" in text)
        print(f"{name}_count {len(got)}")
        print(f"{name}_p50_ms {pct(times, 0.5):.0f}")
        print(f"{name}_p99_ms {pct(times, 0.99):.0f}")
        print(f"{name}_503 {short}")
        print(f"{name}_failed {sum(1 for s, _, _ in got if s != status) - short}")


if __name__ == "__main__":
    main()
