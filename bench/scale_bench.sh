#!/usr/bin/env bash
# The server at a district's scale, each figure beside its reference in one
# run: a scratch database with 1,000,000 patients and 5,000,000 audit entries
# (../shared/bench/load_scale.sql), then
#   - GET /health/live beside nginx serving the same bytes and the Node.js
#     peer (8 workers),
#   - GET /api/v1/patients/{id} beside pgbench running the same SQL prepared
#     and the Node.js peer doing the same work,
#   - the quick search on one and on 64 connections, /patients?page=5000,
#     /patients?search=<fragment>, and /audit-logs page 1 with each filter
#     (p50, p95, p99, answers that were no success),
#   - 64 concurrent logins and the server's peak memory.
# SCALE_DIR: where the material lives (default ../shared/bench beside the
# repository); BENCH_SECONDS: length of each measured run (default 10).
# The database server is the one scripts/services runs; a production-sized
# buffer cache is set through its PG_SETTINGS when it starts, e.g.
#   bash scripts/services stop
#   PG_SETTINGS="shared_buffers=2GB huge_pages=try" bash bench/scale_bench.sh
# (huge pages need vm.nr_hugepages set aside). The settings in effect are
# printed with the figures.
source "$(dirname "$0")/lib.sh"
SCALE_DIR="${SCALE_DIR:-$ROOT/../shared/bench}"
[ -f "$SCALE_DIR/load_scale.sql" ] || {
  echo "scale_bench: no $SCALE_DIR/load_scale.sql" >&2
  exit 1
}
SECS="${BENCH_SECONDS:-10}"
bench_build
PASSWORD='Bench-Passw0rd!'
bench_start_api ADMIN_USERNAME=benchadmin ADMIN_EMAIL=bench@example.org ADMIN_PASSWORD="$PASSWORD"
WORK="$(mktemp -d)"
PEER_PID=""
cleanup() {
  bench_stop_peer
  bench_stop_api
  rm -rf "$WORK"
}
trap cleanup EXIT

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -v ON_ERROR_STOP=1 -q)

echo "database: shared_buffers $("${PSQL[@]}" -Atc "SHOW shared_buffers"), huge_pages $("${PSQL[@]}" -Atc \
  "SHOW huge_pages")"
echo "loading the scale data (a few minutes) ..."
"${PSQL[@]}" -f "$SCALE_DIR/load_scale.sql" >"$WORK/load.out"
# The load vacuums the tables it fills; the search's word index, filled by
# triggers during the load, is vacuumed here as autovacuum would within a
# minute of it (its index-only scans need the visibility map).
for table in patient_search_words patient_search_dictionary patient_search_long_runs; do
  "${PSQL[@]}" -c "VACUUM ANALYZE $table"
done

lat() { bench_lat "$@"; }
row() { printf '%-44s p50 %8s ms  p95 %8s ms  p99 %8s ms  failed %6s of %s\n' "$1" $2; }

# ---------------------------------------------------------------- the scale
SEARCH="$SCALE_DIR/search_paths.txt"
PATHS_FILE="$SEARCH" TOKEN="$TOKEN" wrk -t4 -c64 -d3s -s "$ROOT/bench/scale.lua" \
  "http://127.0.0.1:$API_PORT" >/dev/null
row "quick search, 1 connection" "$(lat 1 "$SEARCH")"
row "quick search, 64 connections" "$(lat 64 "$SEARCH")"
sed 's|/patients/search?q=|/patients?search=|' "$SEARCH" >"$WORK/list_search.txt"
row "/patients?search=<fragment>, 1 connection" "$(lat 1 "$WORK/list_search.txt")"
row "/patients?page=5000, 1 connection" "$(lat 1 "" "/api/v1/patients?page=5000")"
row "/audit-logs?page=1, 1 connection" "$(lat 1 "" "/api/v1/audit-logs?page=1")"
row "/audit-logs?action=update" "$(lat 1 "" "/api/v1/audit-logs?action=update")"
row "/audit-logs?user_id=<user>" "$(lat 1 "" "/api/v1/audit-logs?user_id=00000000-0000-4000-8000-000000000007")"
row "/audit-logs?resource_type=visit" "$(lat 1 "" "/api/v1/audit-logs?resource_type=visit")"

# ---------------------------------------------------------------- patient read
PATIENT_ID="$("${PSQL[@]}" -Atc "SELECT id FROM patients ORDER BY created_at DESC LIMIT 1 OFFSET 5000")"
bench_warm "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN"
read -r api_rps api_p99 < <(bench_wrk "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN")

cat >"$WORK/patient.sql" <<SQL
SELECT * FROM patients WHERE id = '$PATIENT_ID' AND deleted_at IS NULL;
INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, ip_address,
  user_agent, old_values, new_values, metadata, status_code, error_message)
  VALUES (gen_random_uuid(), '$CENTRE', '$USER_ID', 'view', 'patient', NULL, 'GET', '/api/v1/patients/$PATIENT_ID',
  '127.0.0.1', 'wrk', NULL, NULL, NULL, 200, NULL);
SQL
(cd "$WORK" && pgbench -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -n -M prepared -c 64 -j 4 -T "$SECS" \
  -f patient.sql "$BENCH_DB" >"$WORK/pgbench.out" 2>&1) || cat "$WORK/pgbench.out" >&2
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.out")"

# ---------------------------------------------------------------- the peers
peer_rps=""
peer_live_rps=""
if SCALE_DIR="$SCALE_DIR" bench_start_peer; then
  bench_warm "http://127.0.0.1:$PEER_PORT/api/v1/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN"
  read -r peer_rps _ < <(bench_wrk "http://127.0.0.1:$PEER_PORT/api/v1/patients/$PATIENT_ID" \
    -H "Authorization: Bearer $TOKEN")
  read -r peer_live_rps _ < <(bench_wrk "http://127.0.0.1:$PEER_PORT/health/live")
  bench_stop_peer
fi

# ---------------------------------------------------------------- liveness
bench_warm "http://127.0.0.1:$API_PORT/health/live"
read -r live_rps live_p99 < <(bench_wrk "http://127.0.0.1:$API_PORT/health/live")
curl -s "http://127.0.0.1:$API_PORT/health/live" >"$WORK/live.json"
read -r ngx_rps _ < <(bench_nginx "$WORK/live.json")

# ---------------------------------------------------------------- logins
LUA="$WORK/login.lua"
cat >"$LUA" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"benchadmin","password":"$PASSWORD"}'
LUA
read -r login_rps login_p99 < <(bench_wrk "http://127.0.0.1:$API_PORT/api/v1/auth/login" -s "$LUA")
argon2_rps="$(bench_argon2)"

ratio() { python3 -c "import sys; a,b=sys.argv[1],sys.argv[2]; print('%.2fx' % (float(a)/float(b)) if a and b else 'n/a')" "$1" "$2"; }
echo
echo "GET /patients/{id}:   $api_rps req/s, p99 $api_p99; pgbench $pg_tps tx/s ($(ratio "$api_rps" "$pg_tps")); Node peer ${peer_rps:-n/a} req/s ($(ratio "$api_rps" "$peer_rps"))"
echo "GET /health/live:     $live_rps req/s, p99 $live_p99; nginx $ngx_rps ($(ratio "$live_rps" "$ngx_rps")); Node peer ${peer_live_rps:-n/a} ($(ratio "$live_rps" "$peer_live_rps"))"
echo "64 concurrent logins: $login_rps logins/s, p99 $login_p99; libargon2 alone $argon2_rps hashes/s ($(ratio "$login_rps" "$argon2_rps"))"
echo "peak RSS of the server: $(peak_rss_mb "$API_PID") MiB"
