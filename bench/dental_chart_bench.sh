#!/usr/bin/env bash
# Throughput and p99 latency of the full dental chart read,
# GET /api/v1/odontograms/{id} (the chart with its 52 teeth, their active
# conditions and restorations and the three counts), with a staff token at 64
# connections. The chart carries a few conditions and restorations, so that
# every part of the read has rows to return. The read costs four statements
# (the chart with its names and counts, the teeth, the conditions, the
# restorations), whatever the number of teeth.
source "$(dirname "$0")/lib.sh"
bench_build
bench_start_api
trap bench_stop_api EXIT

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
AUTH=(-H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json')
sql() { psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -qAtc "$1"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

PATIENT_ID="$(sql "INSERT INTO patients (puskesmas_id, medical_record_number, full_name)
  VALUES ('$CENTRE', 'BENCH-DENTAL-1', 'Pasien Uji Gigi') RETURNING id")"
POLI_ID="$(sql "INSERT INTO polis (puskesmas_id, code, name) VALUES ('$CENTRE', 'GIGIB', 'Poli Gigi Uji') RETURNING id")"
VISIT_ID="$(sql "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date)
  VALUES ('$CENTRE', '$PATIENT_ID', '$POLI_ID', 'BENCH-DENTAL-1', CURRENT_DATE) RETURNING id")"

CHART="$(curl -sf "$API/odontograms/visit/$VISIT_ID" "${AUTH[@]}")"
CHART_ID="$(echo "$CHART" | field '["data"]["id"]')"
for n in 16 26 36 46; do
  TOOTH="$(sql "SELECT id FROM teeth WHERE odontogram_id = '$CHART_ID' AND tooth_number = '$n'")"
  curl -sf -X POST "$API/odontograms/teeth/$TOOTH/conditions" "${AUTH[@]}" \
    -d '{"surface":"O","condition_code":"CAR","treatment_code":"D1"}' >/dev/null
  curl -sf -X POST "$API/odontograms/teeth/$TOOTH/restorations" "${AUTH[@]}" \
    -d '{"material_type":"COF","restoration_type":"FILL","status":"completed","unit_cost":150000}' >/dev/null
done
curl -sf "$API/odontograms/$CHART_ID" "${AUTH[@]}" | python3 -c '
import json, sys
d = json.load(sys.stdin)["data"]
print("chart: %d teeth, %d conditions, %d completed restorations" % (len(d["teeth"]), d["conditions_count"], d["restorations_count"]))'

# Statements per read, counted by the database over 100 reads (each runs in
# a transaction of its own); idle backends report their counts within 10 s.
sleep 11
before="$(sql "SELECT xact_commit FROM pg_stat_database WHERE datname = '$BENCH_DB'")"
for _ in $(seq 1 100); do curl -sf "$API/odontograms/$CHART_ID" "${AUTH[@]}" >/dev/null; done
sleep 11
after="$(sql "SELECT xact_commit FROM pg_stat_database WHERE datname = '$BENCH_DB'")"

bench_warm "$API/odontograms/$CHART_ID" -H "Authorization: Bearer $TOKEN"
read -r rps p99 < <(bench_wrk "$API/odontograms/$CHART_ID" -H "Authorization: Bearer $TOKEN")

echo "GET /api/v1/odontograms/{id}: $rps req/s, p99 $p99 (64 connections, staff token, 52 teeth)"
python3 -c "print('statements per read (committed transactions / 100 reads, the audit entry included): %.1f' % (($after - $before - 1) / 100))"
echo "peak RSS of the server: $(peak_rss_mb "$API_PID") MiB"
