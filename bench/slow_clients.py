#!/usr/bin/env python3
"""Slow clients against a local server on 127.0.0.1 (bounded in count and time).

Phase 1: SLOW connections each send the header of a GET /health one byte every
3 s, LONG requests of LONG_PATH are in flight, and GET /health is timed
SAMPLES times on fresh connections (2 s limit each; after 5 failures in a row
the rest count as failed). Phase 2: HALF connections each send the header of a
POST to HALF_PATH announcing HALF_LENGTH bytes and the first HALF_SENT bytes
of the body, then one more byte every 3 s (a server may close a body that
stops arriving for 10 s; this load is meant to be held), while GET /health is
timed as in phase 1; then the server's VmRSS and how many of them it still
holds. Phase 3: IDLE connections are opened and left silent; after 1.5 s the
server's VmRSS (pid) is read.

Prints "name value" lines: health_p50_ms, health_p99_ms, health_failed,
half_connections, half_p50_ms, half_p99_ms, half_failed, half_held,
half_rss_mib, idle_connections, idle_rss_mib.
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


def time_health(port, samples):
    """GET /health SAMPLES times on fresh connections: (sorted ms, failed)."""
    lat, failed, in_a_row = [], 0, 0
    for _ in range(samples):
        if in_a_row >= 5:
            failed += 1
            lat.append(2000.0)
            continue
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection(HOST, port, timeout=2)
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
    lat.sort()
    return lat, failed


def pct(lat, q):
    return lat[min(len(lat) - 1, int(q * len(lat)))]


def trickle(socks, data, stop):
    """Sends the next byte of DATA on every (non-blocking) socket of SOCKS, a
    list that may still grow, every 3 s until STOP; a socket the server closed
    or stopped reading is skipped."""
    i = 0
    while not stop.wait(3):
        for s in list(socks):
            try:
                s.send(data[i % len(data):i % len(data) + 1])
            except OSError:
                pass
        i += 1


def still_held(s):
    """True while the server keeps the (non-blocking) connection S open
    without a reply."""
    try:
        s.recv(1, socket.MSG_PEEK)  # a reply, or the end
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def slow_phase(a):
    header = f"GET /health HTTP/1.1\r\nHost: {HOST}:{a.port}\r\n\r\n".encode()
    stop = threading.Event()
    slow = [socket.create_connection((HOST, a.port), timeout=5) for _ in range(a.slow)]

    def trickle_header():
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

    trickler = threading.Thread(target=trickle_header)
    trickler.start()
    longs = [threading.Thread(target=long_request) for _ in range(a.long)]
    for t in longs:
        t.start()
    time.sleep(1)
    lat, failed = time_health(a.port, a.samples)
    stop.set()
    trickler.join()
    for s in slow:
        s.close()
    for t in longs:
        t.join(timeout=70)
    print(f"health_p50_ms {pct(lat, 0.5):.2f}")
    print(f"health_p99_ms {pct(lat, 0.99):.2f}")
    print(f"health_failed {failed}")


def half_phase(a):
    header = (f"POST {a.half_path} HTTP/1.1\r\nHost: {HOST}:{a.port}\r\n"
              f"Content-Type: application/json\r\nContent-Length: {a.half_length}\r\n\r\n").encode()
    # Whitespace is valid JSON padding: the body is well formed as far as it goes.
    first = header + b" " * a.half_sent
    stop = threading.Event()
    half = []
    trickler = threading.Thread(target=trickle, args=(half, b" ", stop))
    trickler.start()
    deadline = time.monotonic() + 5
    for _ in range(a.half):
        if time.monotonic() > deadline:
            break
        try:
            s = socket.create_connection((HOST, a.port), timeout=2)
            s.sendall(first)
            # From here on no call may wait: a timed socket would poll first.
            s.setblocking(False)
            half.append(s)
        except OSError:
            break
    time.sleep(1)
    lat, failed = time_health(a.port, a.samples)
    held = sum(1 for s in half if still_held(s))
    rss = rss_kib(a.pid) / 1024
    stop.set()
    trickler.join()
    for s in half:
        s.close()
    print(f"half_connections {len(half)}")
    print(f"half_p50_ms {pct(lat, 0.5):.2f}")
    print(f"half_p99_ms {pct(lat, 0.99):.2f}")
    print(f"half_failed {failed}")
    print(f"half_held {held}")
    print(f"half_rss_mib {rss:.1f}")


def idle_phase(a):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("--slow", type=int, default=64)
    ap.add_argument("--long", type=int, default=8)
    ap.add_argument("--long-path", default="/v1/env")
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--half", type=int, default=1000)
    ap.add_argument("--half-path", default="/v1/filter")
    ap.add_argument("--half-length", type=int, default=1 << 20)
    ap.add_argument("--half-sent", type=int, default=64 << 10)
    ap.add_argument("--idle", type=int, default=1000)
    a = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    slow_phase(a)
    half_phase(a)
    idle_phase(a)


if __name__ == "__main__":
    main()
