#!/usr/bin/env python3
"""Latency at a fixed request rate (an open-loop client, as wrk2 is): the
requests of each connection are due at fixed times, and a request's latency
runs from the time it was due, not from when it could be sent, so a stall
counts for every request it holds back.

usage: fixed_rate.py http://127.0.0.1:PORT/path RATE
environment: TOKEN (bearer token), CONNECTIONS (default 64), BENCH_SECONDS
(default 10), PROCESSES (default 4; the connections are shared among them).

Prints "rate achieved p50 p90 p99 p99.9 max failures requests" (latencies in
milliseconds).
"""
import asyncio
import multiprocessing
import os
import sys
import time
import urllib.parse


async def connection(host, port, request, start, interval, offset, end, out):
    reader, writer = await asyncio.open_connection(host, port)
    k = 0
    while True:
        due = start + offset + k * interval
        if due >= end:
            break
        k += 1
        now = time.perf_counter()
        if due > now:
            await asyncio.sleep(due - now)
        ok = True
        try:
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length:
                await reader.readexactly(length)
            ok = head.startswith(b"HTTP/1.1 2")
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            ok = False
            writer.close()
            reader, writer = await asyncio.open_connection(host, port)
        out.append(((time.perf_counter() - due) * 1000, ok))
    writer.close()


def worker(args):
    url, rate, conns, seconds, index, start = args
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    token = os.environ.get("TOKEN", "")
    request = (f"GET {target} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nAuthorization: Bearer {token}\r\n"
               f"Connection: keep-alive\r\n\r\n").encode()
    interval = conns / rate  # seconds between the requests of one connection
    out = []

    async def run():
        await asyncio.gather(*[
            connection(u.hostname, u.port, request, start, interval, interval * (index + c * procs) / conns,
                       start + seconds, out) for c in range(conns // procs)
        ])

    procs = int(os.environ.get("PROCESSES", "4"))
    asyncio.run(run())
    return out


def main():
    url, rate = sys.argv[1], float(sys.argv[2])
    conns = int(os.environ.get("CONNECTIONS", "64"))
    seconds = float(os.environ.get("BENCH_SECONDS", "10"))
    procs = int(os.environ.get("PROCESSES", "4"))
    # Every process starts its schedule at the same instant, a moment ahead.
    start = time.perf_counter() + 1.0
    with multiprocessing.Pool(procs) as pool:
        parts = pool.map(worker, [(url, rate, conns, seconds, i, start) for i in range(procs)])
    samples = sorted(s for part in parts for s in part)
    times = [t for t, _ in samples]
    failures = sum(1 for _, ok in samples if not ok)
    pick = lambda p: times[min(len(times) - 1, int(len(times) * p / 100))]
    print("%.0f %.2f %.2f %.2f %.2f %.2f %d %d" % (len(times) / seconds, pick(50), pick(90), pick(99), pick(99.9),
                                                   times[-1], failures, len(times)))


if __name__ == "__main__":
    main()
