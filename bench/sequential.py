#!/usr/bin/env python3
"""Latency on one connection: requests one after another over one kept-alive
connection, cycling through the paths in PATHS_FILE (or the single PATH_ONE),
with the bearer token from TOKEN, for BENCH_SECONDS seconds (default 10) and
at least BENCH_MIN_REQUESTS requests (default 0).

Prints "p50 p95 p99 failures requests" in milliseconds, as scale.lua does for
wrk. Each request is timed on its own, from its first byte sent to the last
byte of its answer read (with one connection, wrk's figures for a script that
varies the path add up to more time than the run lasts).

usage: sequential.py http://127.0.0.1:PORT
"""
import http.client
import os
import sys
import time
import urllib.parse


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    paths_file = os.environ.get("PATHS_FILE", "")
    if paths_file:
        with open(paths_file) as f:
            paths = [line.strip() for line in f if line.strip()]
    else:
        paths = [os.environ["PATH_ONE"]]
    headers = {"Authorization": "Bearer " + os.environ.get("TOKEN", "")}
    seconds = float(os.environ.get("BENCH_SECONDS", "10"))
    min_requests = int(os.environ.get("BENCH_MIN_REQUESTS", "0"))
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
    times, failures, i = [], 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end or len(times) < min_requests:
        path = paths[i % len(paths)]
        i += 1
        start = time.perf_counter()
        try:
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            resp.read()
            ok = 200 <= resp.status < 300
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
            ok = False
        times.append((time.perf_counter() - start) * 1000)
        failures += 0 if ok else 1
    times.sort()
    pick = lambda p: times[min(len(times) - 1, int(len(times) * p / 100))]
    print("%.2f %.2f %.2f %d %d" % (pick(50), pick(95), pick(99), failures, len(times)))


if __name__ == "__main__":
    main()
