#!/usr/bin/env bash
# The dashboard and the visit report at a large centre's size, in one run: a
# scratch database with 1,000,000 patients (../shared/bench/load_scale.sql)
# and 2,000,000 visits over the last 365 days with their medical records and
# 2,500,000 diagnoses (load_visits.sql), of which BENCH_DELETED_PATIENTS
# patients (default 1000) are then soft-deleted; then, one connection,
# requests one after another (p50, p95, p99 in ms, answers that were no
# success, requests):
#   - GET /dashboard,
#   - the summary, the visit report's first page, page 500 and pages all
#     over the period, for this month so far and for the whole year, and
#     the month's pages of one clinic,
# and the registration of visits at one clinic (POST /visits, whose counts
# are kept as it writes) on 1 and on 16 connections.
# SCALE_DIR: where the material lives (default ../shared/bench beside the
# repository); SCALE_TEMPLATE: a database loaded so before, copied instead
# of loading; API_BIN: the server build to measure (lib.sh); BENCH_SECONDS: least length of each measured figure (default
# 10); BENCH_MIN_REQUESTS: least requests of each (default 20). The database
# server is the one scripts/services runs, with PG_SETTINGS as in
# scale_bench.sh; the settings in effect are printed with the figures.
source "$(dirname "$0")/lib.sh"
SCALE_DIR="${SCALE_DIR:-$ROOT/../shared/bench}"
for f in load_scale.sql load_visits.sql; do
  [ -f "$SCALE_DIR/$f" ] || {
    echo "dashboard_report_bench: no $SCALE_DIR/$f" >&2
    exit 1
  }
done
SECS="${BENCH_SECONDS:-10}"
MIN_REQUESTS="${BENCH_MIN_REQUESTS:-20}"
DELETED="${BENCH_DELETED_PATIENTS:-1000}"
bench_build
bench_start_api
WORK="$(mktemp -d)"
trap 'bench_stop_api; rm -rf "$WORK"' EXIT

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -v ON_ERROR_STOP=1 -q)

echo "database: shared_buffers $("${PSQL[@]}" -Atc "SHOW shared_buffers"), work_mem $("${PSQL[@]}" -Atc \
  "SHOW work_mem"); server at $(git -C "$ROOT" log --oneline -1)"
start=$(date +%s)
SCALE_DIR="$SCALE_DIR" bench_load_history "$BENCH_DB" "$DELETED"
echo "ready in $(($(date +%s) - start)) s: $("${PSQL[@]}" -Atc "SELECT count(*) FROM visits") visits," \
  "$("${PSQL[@]}" -Atc "SELECT count(*) FROM diagnoses") diagnoses," \
  "$("${PSQL[@]}" -Atc "SELECT count(*) FROM patients WHERE deleted_at IS NOT NULL") deleted patients"

# Prints "p50 p95 p99 failures requests" (ms) of requests one after another,
# cycling through the paths of the file $1 or the one path $2.
lat() { BENCH_MIN_REQUESTS="$MIN_REQUESTS" bench_lat 1 "$@"; }
row() { printf '%-46s p50 %8s ms  p95 %8s ms  p99 %8s ms  failed %4s of %s\n' "$1" $2; }
# total_pages of a report's first page.
pages() {
  curl -sf -H "Authorization: Bearer $TOKEN" "$API/reports/visits?$1" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["meta"]["total_pages"])'
}
# 200 pages of the report spread over all of them, in a shuffled order.
spread() {
  python3 - "$1" "$2" <<'PY'
import random, sys
query, total = sys.argv[1], int(sys.argv[2])
random.seed(7)
picks = sorted({1 + (i * total) // 200 for i in range(200)} | {total})
random.shuffle(picks)
for p in picks:
    print("/api/v1/reports/visits?%s%spage=%d" % (query, "&" if query else "", p))
PY
}

TODAY="$(date +%F)"
YEAR="date_from=$(date -d "$TODAY - 364 days" +%F)&date_to=$TODAY"
POLI2="00000000-0000-4000-8006-000000000002"
MONTH_PAGES="$(pages "")"
YEAR_PAGES="$(pages "$YEAR")"
POLI_PAGES="$(pages "poli_id=$POLI2")"
spread "" "$MONTH_PAGES" >"$WORK/month.txt"
spread "$YEAR" "$YEAR_PAGES" >"$WORK/year.txt"
spread "poli_id=$POLI2" "$POLI_PAGES" >"$WORK/poli.txt"
echo "this month: $MONTH_PAGES pages of 20 (one clinic: $POLI_PAGES); the year: $YEAR_PAGES pages"

# A few requests of each kind before anything is measured (connections
# open, caches warm).
for f in month.txt year.txt poli.txt; do
  head -3 "$WORK/$f" | while read -r p; do
    curl -sf -o /dev/null -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$API_PORT$p" || true
  done
done
for p in /api/v1/dashboard /api/v1/reports/summary "/api/v1/reports/summary?$YEAR"; do
  curl -sf -o /dev/null -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$API_PORT$p" || true
done

echo
row "GET /dashboard" "$(lat "" /api/v1/dashboard)"
row "month: GET /reports/summary" "$(lat "" /api/v1/reports/summary)"
row "month: GET /reports/visits (page 1)" "$(lat "" /api/v1/reports/visits)"
row "month: page 500" "$(lat "" "/api/v1/reports/visits?page=500")"
row "month: pages all over the month" "$(lat "$WORK/month.txt")"
row "month, one clinic: pages all over" "$(lat "$WORK/poli.txt")"
row "year: GET /reports/summary" "$(lat "" "/api/v1/reports/summary?$YEAR")"
row "year: GET /reports/visits (page 1)" "$(lat "" "/api/v1/reports/visits?$YEAR")"
row "year: pages all over the year" "$(lat "$WORK/year.txt")"
row "year: the last page" "$(lat "" "/api/v1/reports/visits?$YEAR&page=$YEAR_PAGES")"

# Registrations at one clinic: each holds its clinic's count of the day
# for its visit's statement.
PATIENT="$("${PSQL[@]}" -Atc "SELECT id FROM patients WHERE deleted_at IS NULL ORDER BY medical_record_number LIMIT 1")"
bench_register_script "$WORK/register.lua" "$TOKEN" "$PATIENT"
for conns in 1 16; do
  out="$(wrk -t"$((conns < 4 ? conns : 4))" -c"$conns" -d"${SECS}s" --latency -s "$WORK/register.lua" "$API/visits")"
  printf '%-46s %s req/s  p50 %s  p99 %s  non-2xx %s\n' "POST /visits, one clinic, $conns connection(s)" \
    "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" "$(echo "$out" | awk '$1=="50%" {print $2}')" \
    "$(echo "$out" | awk '$1=="99%" {print $2}')" "$(echo "$out" | awk '/Non-2xx/ {print $NF}')"
done
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
