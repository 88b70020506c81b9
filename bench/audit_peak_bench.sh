#!/usr/bin/env bash
# Whether the audit trail keeps up with the server's peak: GET
# /api/v1/patients/{id} with a staff token at 64 connections (wrk), RUNS runs
# of BENCH_SECONDS each (default 3 of 10 s), and for each run the audit rows
# written per request answered beside req/s, and the entries the queue
# dropped ("Audit queue full, entry dropped"). The rows of a run are counted
# once the trail has stored what it queued (the count stopped growing).
# Then the trail's own pace, whatever the load generator reaches on this
# machine: the table is held for 4 s while the read runs, so the queue fills
# (10,000 entries, the rest dropped as while the database takes nothing), and
# once it is let go the backlog's rows are timed by their created_at (each
# batch's start) from the moment of release.
# API_BIN: another build's server binary to measure instead of this one.
source "$(dirname "$0")/lib.sh"
if [ -z "${API_BIN:-}" ]; then bench_build; fi
bench_start_api
WORK="$(mktemp -d)"
trap 'bench_stop_api; rm -rf "$WORK"' EXIT
LOG="/tmp/bench-api-$$.log"
RUNS="${RUNS:-3}"

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
PATIENT_ID="$(curl -sf -X POST "$API/patients" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"full_name":"Pasien Uji Jejak","birth_date":"1990-01-01","gender":"female"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')"
URL="$API/patients/$PATIENT_ID"

psql_db() { psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -Atc "$1"; }
# The rows of the read's path, once the count has stood still for a second.
settled_rows() {
  local q="SELECT count(*) FROM audit_logs WHERE path = '/api/v1/patients/$PATIENT_ID'" last now
  last="$(psql_db "$q")"
  for _ in $(seq 1 60); do
    sleep 1
    now="$(psql_db "$q")"
    [ "$now" = "$last" ] && break
    last="$now"
  done
  echo "$last"
}
# Entries dropped so far, summed over the server's drop lines.
dropped() {
  { grep -a 'Audit queue full, entry dropped' "$LOG" || true; } | { grep -ao '"dropped":[0-9]*' || true; } |
    awk -F: '{s += $2} END {print s + 0}'
}

bench_warm "$URL" -H "Authorization: Bearer $TOKEN"
bench_settings
for run in $(seq 1 "$RUNS"); do
  r0="$(settled_rows)" d0="$(dropped)"
  out="$(wrk -t4 -c64 -d"${BENCH_SECONDS:-10}"s "$URL" -H "Authorization: Bearer $TOKEN")"
  reqs="$(echo "$out" | awk '/requests in/ {print $1}')"
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  r1="$(settled_rows)" d1="$(dropped)"
  python3 -c "
print('run $run: GET /api/v1/patients/{id} %10s req/s  %.2f audit rows per request  (%d rows, %d requests, %d dropped)'
      % ('$rps', ($r1 - $r0) / $reqs, $r1 - $r0, $reqs, $d1 - $d0))"
done

# The trail's pace on a backlog.
q_rows="SELECT count(*) FROM audit_logs WHERE path = '/api/v1/patients/$PATIENT_ID'"
r0="$(settled_rows)"
psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -Atq \
  -c "BEGIN" -c "LOCK TABLE audit_logs IN ACCESS EXCLUSIVE MODE" -c "SELECT pg_sleep(4)" \
  -c "SELECT clock_timestamp()" -c "COMMIT" >"$WORK/released" &
held=$!
sleep 0.3
wrk -t4 -c64 -d3s "$URL" -H "Authorization: Bearer $TOKEN" >/dev/null
wait "$held"
released="$(grep -E '^[0-9]{4}-' "$WORK/released" | tail -1)"
r1="$(settled_rows)"
psql_db "SELECT format('backlog: %s rows stored at %s rows/s after the table was let go',
    $r1 - $r0, round(($r1 - $r0) / greatest(extract(epoch FROM max(created_at) - '$released'::timestamptz), 0.001)))
  FROM audit_logs WHERE path = '/api/v1/patients/$PATIENT_ID'"
