#!/usr/bin/env python3
"""Slow clients against a local server on 127.0.0.1 (bounded in count and time).

Phase 1: SLOW connections each send the header of a GET /health one byte every
3 s, LONG requests of LONG_PATH are in flight, and GET /health is timed
SAMPLES times on fresh connections (2 s limit each; after 5 failures in a row
the rest count as failed). Phase 2: IDLE connections are opened and left
silent; after 1.5 s the server's VmRSS (pid) is read.

Prints "name value" lines: health_p50_ms, health_p99_ms, health_failed,
idle_connections, idle_rss_mib.
"""
import argparse
import http.client
import resource
import socket
import threading
import time

HOST = "127.0.0.1"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("--slow", type=int, default=64)
    ap.add_argument("--long", type=int, default=8)
    ap.add_argument("--long-path", default="/v1/env")
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--idle", type=int, default=1000)
    a = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    header = f"GET /health HTTP/1.1\r\nHost: {HOST}:{a.port}\r\n\r\n".encode()
    stop = threading.Event()
    slow = [socket.create_connection((HOST, a.port), timeout=5) for _ in range(a.slow)]

    def trickle():
        for i in range(len(header)):
            if stop.is_set():
                return
            for s in slow:
                try:
                    s.send(header[i:i + 1])
                except OSError:
                    pass
            stop.wait(3)

    def long_request():
        try:
            c = http.client.HTTPConnection(HOST, a.port, timeout=60)
            c.request("GET", a.long_path)
            c.getresponse().read()
            c.close()
        except Exception:
            pass

    trickler = threading.Thread(target=trickle)
    trickler.start()
    longs = [threading.Thread(target=long_request) for _ in range(a.long)]
    for t in longs:
        t.start()
    time.sleep(1)

    lat, failed, in_a_row = [], 0, 0
    for _ in range(a.samples):
        if in_a_row >= 5:
            failed += 1
            lat.append(2000.0)
            continue
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection(HOST, a.port, timeout=2)
            c.request("GET", "/health")
            r = c.getresponse()
            r.read()
            c.close()
            ok = r.status == 200
        except Exception:
            ok = False
        lat.append((time.monotonic() - start) * 1000 if ok else 2000.0)
        failed += 0 if ok else 1
        in_a_row = 0 if ok else in_a_row + 1
        time.sleep(0.02)
    stop.set()
    trickler.join()
    for s in slow:
        s.close()
    for t in longs:
        t.join(timeout=70)
    lat.sort()

    def pct(q):
        return lat[min(len(lat) - 1, int(q * len(lat)))]

    print(f"health_p50_ms {pct(0.5):.2f}")
    print(f"health_p99_ms {pct(0.99):.2f}")
    print(f"health_failed {failed}")

    idle = []
    for _ in range(a.idle):
        try:
            idle.append(socket.create_connection((HOST, a.port), timeout=2))
        except OSError:
            break
    time.sleep(1.5)
    print(f"idle_connections {len(idle)}")
    print(f"idle_rss_mib {rss_kib(a.pid) / 1024:.1f}")
    for s in idle:
        s.close()


if __name__ == "__main__":
    main()
