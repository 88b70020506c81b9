#!/usr/bin/env bash
# Whether the audit trail keeps up with the server's peak: GET
# /api/v1/patients/{id} with a staff token at 64 connections (wrk), RUNS runs
# of BENCH_SECONDS each (default 3 of 10 s), and for each run the audit rows
# written per request answered beside req/s, and the entries the queue
# dropped ("Audit queue full, entry dropped"). The rows of a run are counted
# once the trail has stored what it queued (the count stopped growing).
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
