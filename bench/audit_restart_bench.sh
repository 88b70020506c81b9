#!/usr/bin/env bash
# PostgreSQL restarted under load loses no audit entry: staff GETs of one
# patient run from many connections while the database is restarted twice
# (pg_ctl restart -m fast, which ends every session); after a graceful stop
# of the server, the audit table must hold one row per answered request,
# whatever its status (200 before and after, 500 while the database was
# away). The database is a private PostgreSQL of this script, so the restarts
# disturb nothing else; Redis is the one scripts/services runs.
#
#   bash bench/audit_restart_bench.sh       BENCH_SECONDS (default 14), BENCH_CLIENTS (32)
source "$(dirname "$0")/lib.sh"
bench_build
bash scripts/services start >/dev/null
# shellcheck disable=SC1091
source .services.env

SECONDS_TOTAL="${BENCH_SECONDS:-14}"
CLIENTS="${BENCH_CLIENTS:-32}"
PGBIN="$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)"
[ -x "$PGBIN/initdb" ] || PGBIN=/usr/lib/postgresql/15/bin
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/audit-restart.XXXXXX")"
PGDATA_DIR="$WORK/pgdata"
mkdir -p "$PGDATA_DIR" "$WORK/sock"
if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$WORK"; chmod 755 "$WORK"; fi
PG_PORT="$(free_port)"
API_PID=""
cleanup() {
  if [ -n "$API_PID" ]; then kill -TERM "$API_PID" 2>/dev/null || true; wait "$API_PID" 2>/dev/null || true; fi
  as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

as_pg "$PGBIN/initdb" -D "$PGDATA_DIR" -U postgres -E UTF8 --no-locale -A trust --no-sync >"$WORK/initdb.log" 2>&1
as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$WORK/postgres.log" -w -t 60 \
  -o "-p $PG_PORT -k $WORK/sock -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" start >/dev/null
createdb -h 127.0.0.1 -p "$PG_PORT" -U postgres bench

API_PORT="$(free_port)"
export BENCH_SECRET="bench-secret-key-0123456789abcdefghij"
env APP_ENV=production APP_DEBUG=false JWT_SECRET_KEY="$BENCH_SECRET" DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" \
  DB_USER=postgres DB_PASSWORD= DB_NAME=bench SERVER_HOST=127.0.0.1 SERVER_PORT="$API_PORT" \
  RATE_LIMIT_REQUESTS=1000000000 REDIS_DB=1 ./build/release/api >"$WORK/api.log" 2>&1 &
API_PID=$!
for _ in $(seq 1 100); do
  if curl -sf "http://127.0.0.1:$API_PORT/health/live" >/dev/null; then break; fi
  sleep 0.2
done

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
PATIENT_ID="$(curl -sf -X POST "$API/patients" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"full_name":"Pasien Uji Mulai Ulang","birth_date":"1990-01-01","gender":"female"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')"

# The load: keep-alive connections, each waiting for its answer before the
# next request, so every request sent is either answered or counted as not.
cat >"$WORK/load.py" <<'PY'
import collections, http.client, json, sys, threading, time
port, path, token, clients, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
stop_at = time.monotonic() + seconds
answered = collections.Counter()
unanswered = [0]
lock = threading.Lock()
def run():
    conn = None
    local = collections.Counter()
    missed = 0
    while time.monotonic() < stop_at:
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", path, headers={"Authorization": "Bearer " + token, "User-Agent": "restart-load"})
            r = conn.getresponse()
            r.read()
            local[r.status] += 1
        except Exception:
            missed += 1
            try:
                conn.close()
            except Exception:
                pass
            conn = None
    with lock:
        answered.update(local)
        unanswered[0] += missed
threads = [threading.Thread(target=run) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"answered": sum(answered.values()), "by_status": dict(answered), "unanswered": unanswered[0]}))
PY

python3 "$WORK/load.py" "$API_PORT" "/api/v1/patients/$PATIENT_ID" "$TOKEN" "$CLIENTS" "$SECONDS_TOTAL" >"$WORK/load.json" &
LOAD_PID=$!
restarts=()
for at in 3 8; do
  sleep $((at - ${last:-0}))
  last=$at
  t0=$(date +%s.%N)
  as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m fast -w -t 60 restart -l "$WORK/postgres.log" >/dev/null
  t1=$(date +%s.%N)
  restarts+=("$(python3 -c "print('%.2f' % ($t1 - $t0))")")
done
wait "$LOAD_PID"

# A graceful stop drains the queue; its exit status must be 0.
kill -TERM "$API_PID"
status=0
wait "$API_PID" || status=$?
API_PID=""

rows="$(psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -d bench -tAc \
  "SELECT COUNT(*) FROM audit_logs WHERE user_agent = 'restart-load'")"
read -r answered unanswered by_status < <(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["answered"], d["unanswered"], ",".join("%s:%d" % kv for kv in sorted(d["by_status"].items())))' "$WORK/load.json")
grep_count() { grep -c "$1" "$WORK/api.log" || true; }
# The queue logs its drops as a count per interval, not a line per entry.
queue_dropped="$(python3 -c '
import json, sys
print(sum(json.loads(l).get("dropped", 0) for l in open(sys.argv[1]) if "Audit queue full" in l))' "$WORK/api.log")"

echo "load:                      $CLIENTS connections for ${SECONDS_TOTAL}s, GET /api/v1/patients/{id}"
echo "PostgreSQL restarts:       ${#restarts[@]} (pg_ctl restart -m fast took ${restarts[*]} s)"
echo "answered requests:         $answered (by status $by_status), unanswered $unanswered"
echo "audit rows of the load:    $rows"
echo "writer retried (lines):    $(grep_count 'Audit database unreachable, retrying')"
echo "entries dropped:           queue full $queue_dropped ($(grep_count 'Audit queue full') lines), refused $(grep_count 'Failed to create audit log') (lines), lost at stop $(grep_count 'entries lost') (lines)"
echo "server exit status:        $status"
if [ "$rows" != "$answered" ] || [ "$status" != 0 ]; then
  echo "MISMATCH: every answered request must leave exactly one audit row" >&2
  exit 1
fi
