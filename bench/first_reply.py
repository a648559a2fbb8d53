#!/usr/bin/env python3
"""Times a server's start: from exec of the command to the first 200 reply of
URL, polling every millisecond. Runs it RUNS times and prints the median in
milliseconds. The server is stopped with SIGINT after each run.

  first_reply.py RUNS URL -- COMMAND [ARG...]
"""
import http.client
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse


def first_200(url, deadline):
    u = urllib.parse.urlsplit(url)
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection(u.hostname, u.port, timeout=1)
            c.request("GET", u.path or "/")
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.001)
    return False


def main():
    runs = int(sys.argv[1])
    url = sys.argv[2]
    cmd = sys.argv[sys.argv.index("--") + 1:]
    times = []
    for _ in range(runs):
        start = time.monotonic()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = first_200(url, start + 30)
        elapsed = (time.monotonic() - start) * 1000
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        if not ok:
            sys.exit("no 200 from %s within 30 s" % url)
        times.append(elapsed)
    print("%.1f" % statistics.median(times))


main()
