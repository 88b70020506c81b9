#!/usr/bin/env bash
# The reports over a large centre: 200,000 visits in one year, 12,000
# payments and 10,000 stock lots. Each export (CSV, XLSX, PDF of the visit,
# billing and stock reports, 10,000 rows each) is timed, with the server's
# peak RSS above its idle RSS during that download; then the p95 latency of
# the visit report (JSON, first page, the whole year) over sequential requests.
source "$(dirname "$0")/lib.sh"
bench_start_with_work

TOKEN="$(bench_token '["reports:read"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1/reports"
VISITS="${BENCH_VISITS:-200000}"
REQUESTS="${BENCH_REQUESTS:-200}"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -qAt -v ON_ERROR_STOP=1)

MEDICINE="$("${PSQL[@]}" -c "SELECT id FROM medicine_references WHERE is_active ORDER BY code LIMIT 1")"
"${PSQL[@]}" <<SQL
INSERT INTO patients (puskesmas_id, medical_record_number, full_name)
  SELECT '$CENTRE', 'RPB-' || lpad(g::text, 6, '0'), 'Pasien Laporan ' || g FROM generate_series(1, 5000) g;
CREATE TEMP TABLE pts AS SELECT id, row_number() OVER (ORDER BY medical_record_number) - 1 AS k
  FROM patients WHERE medical_record_number LIKE 'RPB-%';
INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status, payment_status,
                    total_amount, paid_amount)
  SELECT '$CENTRE', p.id, '$POLI', 'RV-' || lpad(g::text, 7, '0'), DATE '2024-01-01' + (g % 366),
         'completed', 'paid', 15000 + (g % 7) * 2500, 15000 + (g % 7) * 2500
  FROM generate_series(1, $VISITS) g JOIN pts p ON p.k = g % 5000;
INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)
  SELECT v.id, '$CENTRE', 'RP-' || v.visit_number, v.visit_date + TIME '10:00', 'cash', v.total_amount
  FROM visits v WHERE v.puskesmas_id = '$CENTRE' AND v.visit_number <= 'RV-0012000';
INSERT INTO medicine_stocks (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity, unit_text)
  SELECT gen_random_uuid(), '$CENTRE', '$MEDICINE', 'RB-' || g, DATE '2026-01-01' + (g % 700), g % 50, 'Tablet'
  FROM generate_series(1, 10000) g;
ANALYZE;
SQL

YEAR="date_from=2024-01-01&date_to=2024-12-31"
curl -sf -H "Authorization: Bearer $TOKEN" "$API/visits?$YEAR" >/dev/null

kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }

echo "export                 rows    seconds  peak RSS above idle (MiB)  bytes"
for report in visits billing pharmacy; do
  for format in csv xlsx pdf; do
    query="format=$format"
    [ "$report" = pharmacy ] || query="$query&$YEAR"
    echo 5 >"/proc/$API_PID/clear_refs"  # the peak starts again from the present RSS
    idle="$(kib "$API_PID" VmRSS)"
    out="$(curl -sf -o "$WORK/file.$format" -w '%{time_total}' -H "Authorization: Bearer $TOKEN" "$API/$report?$query")"
    peak="$(kib "$API_PID" VmHWM)"
    case "$format" in
      csv) rows=$(($(wc -l <"$WORK/file.$format") - 1)) ;;
      xlsx) rows="$(/usr/bin/python3 -c 'import openpyxl,sys; print(openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0].max_row - 1)' "$WORK/file.$format")" ;;
      pdf) rows="$(pdfinfo "$WORK/file.$format" | awk '/^Pages:/ {print $2 " pages"}')" ;;
    esac
    printf '%-22s %-8s %-8s %-26s %s\n' "$report.$format" "$rows" "$out" \
      "$(awk -v a="$peak" -v b="$idle" 'BEGIN {printf "%.1f", (a - b) / 1024}')" "$(stat -c %s "$WORK/file.$format")"
  done
done

# The visit report, first page of the whole year (count and page over $VISITS visits).
/usr/bin/python3 - "$API/visits?$YEAR" "$TOKEN" "$REQUESTS" <<'PY'
import sys, time, urllib.request
url, token, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
times = []
for _ in range(n):
    t = time.perf_counter()
    with urllib.request.urlopen(req) as r:
        r.read()
    times.append((time.perf_counter() - t) * 1000)
times.sort()
p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"visit report over the year: {n} requests, p50 {p(0.50):.1f} ms, p95 {p(0.95):.1f} ms, max {times[-1]:.1f} ms")
PY
