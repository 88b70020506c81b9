#!/usr/bin/env bash
# Many exports at once: 100 concurrent downloads of the visit report's
# 10,000 rows, as PDF and then as XLSX. Every answer is 200 or 503 with
# Retry-After (the exports beyond the few running and the few waiting); the
# server's peak RSS above its idle RSS during the burst, and its RSS 10 s
# after the burst, are printed beside the bounds they must keep (512 MiB
# above idle at the peak, 64 MiB above idle after). Exits 1 when a bound is
# not kept.
source "$(dirname "$0")/lib.sh"
bench_start_with_work

TOKEN="$(bench_token '["reports:read"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1/reports"
VISITS="${BENCH_VISITS:-12000}"
CONCURRENT="${BENCH_CONCURRENT:-100}"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -qAt -v ON_ERROR_STOP=1)

"${PSQL[@]}" <<SQL
INSERT INTO patients (puskesmas_id, medical_record_number, full_name)
  SELECT '$CENTRE', 'EFB-' || lpad(g::text, 6, '0'), 'Pasien Ekspor ' || g FROM generate_series(1, 2000) g;
CREATE TEMP TABLE pts AS SELECT id, row_number() OVER (ORDER BY medical_record_number) - 1 AS k
  FROM patients WHERE medical_record_number LIKE 'EFB-%';
INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status, payment_status,
                    total_amount, paid_amount)
  SELECT '$CENTRE', p.id, '$POLI', 'EV-' || lpad(g::text, 7, '0'), DATE '2024-01-01' + (g % 366),
         'completed', 'paid', 15000 + (g % 7) * 2500, 15000 + (g % 7) * 2500
  FROM generate_series(1, $VISITS) g JOIN pts p ON p.k = g % 2000;
ANALYZE;
SQL

YEAR="date_from=2024-01-01&date_to=2024-12-31"
kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
mib() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (a - b) / 1024}'; }

# One of each first: the rows are read into the caches, and the first
# export's one-off allocations are made before idle is taken.
for format in pdf xlsx; do
  curl -sf -o /dev/null -H "Authorization: Bearer $TOKEN" "$API/visits?format=$format&$YEAR"
done
sleep 2

failed=0
echo "format  exports  200  503+Retry-After  other  seconds  idle MiB  peak above idle  10 s after, above idle"
for format in pdf xlsx; do
  idle="$(kib "$API_PID" VmRSS)"
  echo 5 >"/proc/$API_PID/clear_refs"  # the peak starts again from the present RSS
  figures="$(/usr/bin/python3 - "$API/visits?format=$format&$YEAR" "$TOKEN" "$CONCURRENT" <<'PY'
import sys, time, threading, urllib.request, urllib.error
url, token, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
ok = busy = other = 0
lock = threading.Lock()
start = threading.Barrier(n)
def one():
    global ok, busy, other
    req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
    start.wait()
    status, retry = 0, None
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        status, retry = e.code, e.headers.get("Retry-After")
        e.read()
    except Exception:
        status = -1
    with lock:
        if status == 200:
            ok += 1
        elif status == 503 and retry:
            busy += 1
        else:
            other += 1
t = time.perf_counter()
threads = [threading.Thread(target=one) for _ in range(n)]
for th in threads: th.start()
for th in threads: th.join()
print(ok, busy, other, f"{time.perf_counter() - t:.1f}")
PY
)"
  peak="$(kib "$API_PID" VmHWM)"
  sleep 10
  after="$(kib "$API_PID" VmRSS)"
  read -r ok busy other seconds <<<"$figures"
  printf '%-7s %-8s %-4s %-16s %-6s %-8s %-9s %-16s %s\n' "$format" "$CONCURRENT" "$ok" "$busy" "$other" \
    "$seconds" "$(mib "$idle" 0)" "$(mib "$peak" "$idle")" "$(mib "$after" "$idle")"
  if [ "$other" != 0 ] || [ "$ok" = 0 ] || [ $((peak - idle)) -ge $((512 * 1024)) ] ||
    [ $((after - idle)) -ge $((64 * 1024)) ]; then
    failed=1
  fi
done
exit "$failed"
