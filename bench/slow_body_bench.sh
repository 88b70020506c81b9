#!/usr/bin/env bash
# 100 connections each sending a 10 MB body and holding back its last byte:
# to the open login route with a declared length, to the same route chunked,
# and to the upload route with a valid token. Prints the server's resident
# memory before, at its peak during and after each round, and the answers.
source "$(dirname "$0")/lib.sh"
bench_build
bench_start_api
trap bench_stop_api EXIT
TOKEN="$(bench_token)"
python3 - "$API_PORT" "$API_PID" "$TOKEN" <<'PY'
import socket, sys, threading, time

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
CONNS, SIZE = 100, 10 * 1000 * 1000

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def answer_of(sock):
    sock.settimeout(0.2)
    try:
        data = sock.recv(256)
    except (socket.timeout, OSError):
        return "none"
    if not data:
        return "closed"
    return data.split(b"\r\n", 1)[0].decode(errors="replace").split(" ", 2)[1] if data.startswith(b"HTTP/") else "?"

def client(head, chunked, results, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    results[i] = s
    try:
        s.sendall(head)
        piece = b"x" * 65536
        left = SIZE - 1
        while left > 0:
            n = min(left, len(piece))
            s.sendall((b"%x\r\n" % n + piece[:n] + b"\r\n") if chunked else piece[:n])
            left -= n
    except OSError:
        pass  # the server refused the body and closed

def round_(name, head, chunked=False):
    base = rss_mb()
    peak, stop = [base], [False]
    def sample():
        while not stop[0]:
            peak[0] = max(peak[0], rss_mb())
            time.sleep(0.02)
    t = threading.Thread(target=sample)
    t.start()
    socks = [None] * CONNS
    threads = [threading.Thread(target=client, args=(head, chunked, socks, i)) for i in range(CONNS)]
    start = time.time()
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=30)
    time.sleep(1.0)  # the bodies are held (last byte never sent)
    held = rss_mb()
    answers = {}
    for s in socks:
        a = answer_of(s) if s else "no connection"
        answers[a] = answers.get(a, 0) + 1
    for s in socks:
        if s:
            s.close()
    time.sleep(2.0)
    after = rss_mb()
    stop[0] = True
    t.join()
    print(f"{name}: RSS before {base:.1f} MiB, peak {peak[0]:.1f} MiB, holding {held:.1f} MiB, "
          f"after close {after:.1f} MiB; answers {answers}; {time.time() - start:.1f} s")

login = b"POST /api/v1/auth/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
round_("login, Content-Length 10 MB", login + b"Content-Length: %d\r\n\r\n" % SIZE)
round_("login, chunked 10 MB", login + b"Transfer-Encoding: chunked\r\n\r\n", chunked=True)
upload = (b"POST /api/v1/files/upload?entity_type=patient&entity_id=00000000-0000-4000-8000-000000000001 HTTP/1.1\r\n"
          b"Host: b\r\nAuthorization: Bearer " + token.encode() +
          b"\r\nContent-Type: multipart/form-data; boundary=x\r\n")
round_("upload with a valid token, Content-Length 10 MB", upload + b"Content-Length: %d\r\n\r\n" % SIZE)
PY
echo "peak RSS of the server over the run: $(peak_rss_mb "$API_PID") MiB"
