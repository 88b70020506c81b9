#!/usr/bin/env bash
# The tail of GET /api/v1/patients/{id} at a large centre's size (1,000,000
# patients and 5,000,000 audit entries, bench_load_scale or SCALE_TEMPLATE),
# beside the Node.js peer doing the same work on the same database in the
# same run:
#   - the peak of each on 64 connections (wrk),
#   - the latency of each at a fixed rate of half the server's peak on 64
#     connections (bench/fixed_rate.cpp, an open-loop client: latency from
#     the time a request was due, so stalls count for every request they
#     hold back),
#   - how long the machine itself stalled meanwhile (a thread that sleeps
#     200 us at a time and notes every wake-up more than 2 ms late), so that
#     a tail the machine made is told from one the server made.
# RATE=N fixes the rate instead. Targets: p99 < 10 ms at half the peak; the
# peak at least twice the peer's.
source "$(dirname "$0")/lib.sh"
bench_start_with_work
trap 'bench_stop_peer; bench_stop_api; rm -rf "$WORK"' EXIT
bench_load_scale
TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
FIXED_RATE="$(bench_fixed_rate_tool)"
bench_settings

PATIENT_ID="$(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -Atc \
  "SELECT id FROM patients ORDER BY created_at DESC LIMIT 1 OFFSET 5000")"

# The machine's stalls while the command given runs: "count total_ms max_ms"
# of wake-ups more than 2 ms late.
stalls() {
  python3 - "$@" <<'PY'
import subprocess, sys, threading, time
late, stop = [], threading.Event()
def watch():
    while not stop.is_set():
        t = time.perf_counter()
        time.sleep(0.0002)
        d = time.perf_counter() - t - 0.0002
        if d > 0.002:
            late.append(d * 1000)
threading.Thread(target=watch, daemon=True).start()
out = subprocess.run(sys.argv[1:], capture_output=True, text=True).stdout.strip()
stop.set()
print(out, len(late), "%.1f" % sum(late), "%.1f" % max(late or [0]))
PY
}

# Prints the peak and the fixed-rate figures of one server at $1 (named $2),
# and keeps its peak in the variable $3.
measure() {
  local url="$1/patients/$PATIENT_ID" name="$2" peak peak_p99
  bench_warm "$url" -H "Authorization: Bearer $TOKEN"
  read -r peak peak_p99 < <(bench_wrk "$url" -H "Authorization: Bearer $TOKEN")
  rate="${RATE:-${rate:-$(python3 -c "print(int(float('$peak') / 2))")}}"
  read -r achieved p50 p90 p99 p999 max failed total n_stalls stall_ms stall_max < <(TOKEN="$TOKEN" stalls \
    "$FIXED_RATE" "$url" "$rate")
  printf '%-12s peak %9s req/s (p99 %s); at %s req/s: achieved %s, p50 %s ms, p90 %s ms, p99 %s ms, p99.9 %s ms,' \
    "$name" "$peak" "$peak_p99" "$rate" "$achieved" "$p50" "$p90" "$p99" "$p999"
  printf ' max %s ms, failed %s of %s; machine stalls %s (%s ms in all, longest %s ms)\n' "$max" "$failed" "$total" \
    "$n_stalls" "$stall_ms" "$stall_max"
  printf -v "$3" '%s' "$peak"
}

rate=""
measure "$API" server server_peak
if SCALE_DIR="${SCALE_DIR:-}" bench_start_peer; then
  measure "http://127.0.0.1:$PEER_PORT/api/v1" "Node peer" peer_peak
  bench_stop_peer
  echo "server's peak / the peer's: $(python3 -c "print('%.2fx' % ($server_peak / $peer_peak))")"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
