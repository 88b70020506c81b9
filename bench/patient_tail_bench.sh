#!/usr/bin/env bash
# The tail of GET /api/v1/patients/{id} at a large centre's size (1,000,000
# patients and 5,000,000 audit entries, bench_load_scale or SCALE_TEMPLATE):
# the peak on 64 connections (wrk), then the latency at a fixed rate of half
# that peak on 64 connections (bench/fixed_rate.py: latency from the time a
# request was due, so stalls count for every request they hold back).
# RATE=N fixes the rate instead. Target: p99 < 10 ms at half the peak.
source "$(dirname "$0")/lib.sh"
bench_start_with_work
bench_load_scale
TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
bench_settings

PATIENT_ID="$(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -Atc \
  "SELECT id FROM patients ORDER BY created_at DESC LIMIT 1 OFFSET 5000")"
bench_warm "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN"
read -r peak peak_p99 < <(bench_wrk "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN")
rate="${RATE:-$(python3 -c "print(int(float('$peak') / 2))")}"
echo "peak on 64 connections:     $peak req/s, p99 $peak_p99"
read -r achieved p50 p90 p99 p999 max failed total < <(TOKEN="$TOKEN" python3 "$ROOT/bench/fixed_rate.py" \
  "$API/patients/$PATIENT_ID" "$rate")
echo "fixed rate $rate req/s:     achieved $achieved, p50 $p50 ms, p90 $p90 ms, p99 $p99 ms, p99.9 $p999 ms," \
  "max $max ms, failed $failed of $total"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
