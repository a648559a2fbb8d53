#!/usr/bin/env python3
"""Small requests to a local `serve` while large discovers wait on a slow service.

LARGE connections post a discover of LARGE_BODY (its project's look-up at the
stand-in never answers) and keep waiting; once they are in, QUICK callers post
a discover of QUICK_BODY (its project is found at once, its version is
refused) all at once, and meanwhile the small requests of the dashboard's page
(a filter over the project's test tree, a load of a small job file, the list
of job files, the health check) are timed one after the other, ROUNDS times.

Prints "name value" lines: small_p50_ms, small_p99_ms, small_max_ms (over all
small requests), small_failed (answers other than 200), short_of_memory (any
answer, small or quick, that says the server is short of memory), quick_ok
(quick discovers answered with their refusal) and quick_p99_ms.

  slow_service.py PORT LARGE LARGE_BODY QUICK QUICK_BODY ROUNDS
"""
import http.client
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
SMALL = [
    ("POST", "/v1/filter", b'{"filter":"fileMethod.name ~ \\"login\\""}'),
    ("POST", "/v1/loadYaml", b'{"filePath":"small.yaml"}'),
    ("GET", "/v1/fetchYaml", None),
    ("GET", "/health", None),
]


def call(port, method, path, body):
    conn = http.client.HTTPConnection(HOST, port, timeout=300)
    start = time.monotonic()
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body, headers)
        r = conn.getresponse()
        text = r.read()
        return r.status, text, time.monotonic() - start
    except Exception:
        return -1, b"", time.monotonic() - start
    finally:
        conn.close()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


def main():
    port = int(sys.argv[1])
    large, quick = int(sys.argv[2]), int(sys.argv[4])
    with open(sys.argv[3], "rb") as f:
        large_body = f.read()
    with open(sys.argv[5], "rb") as f:
        quick_body = f.read()
    rounds = int(sys.argv[6])

    # The large ones: sent whole, then left waiting.
    held = []
    head = (f"POST /v1/discover HTTP/1.1\r\nHost: {HOST}:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(large_body)}\r\n\r\n").encode()
    senders = []
    for _ in range(large):
        s = socket.create_connection((HOST, port))
        held.append(s)
        t = threading.Thread(target=lambda s=s: s.sendall(head + large_body))
        t.start()
        senders.append(t)
    for t in senders:
        t.join()
    time.sleep(2)

    quick_results = [None] * quick

    def quick_call(i):
        quick_results[i] = call(port, "POST", "/v1/discover", quick_body)

    threads = [threading.Thread(target=quick_call, args=(i,)) for i in range(quick)]
    for t in threads:
        t.start()
    times, failed, short = [], 0, 0
    for _ in range(rounds):
        for method, path, body in SMALL:
            status, text, took = call(port, method, path, body)
            times.append(took)
            if status != 200:
                failed += 1
            if b"short of memory" in text:
                short += 1
    for t in threads:
        t.join()
    for s in held:
        s.close()
    quick_ok = sum(1 for r in quick_results if r and r[0] == 500 and b"only allowed for version 0.3" in r[1])
    short += sum(1 for r in quick_results if r and b"short of memory" in r[1])
    print(f"small_p50_ms {pct(times, 0.5):.1f}")
    print(f"small_p99_ms {pct(times, 0.99):.1f}")
    print(f"small_max_ms {max(times) * 1000:.1f}")
    print(f"small_failed {failed}")
    print(f"short_of_memory {short}")
    print(f"quick_ok {quick_ok}")
    print(f"quick_p99_ms {pct([r[2] for r in quick_results if r], 0.99):.1f}")


if __name__ == "__main__":
    main()
