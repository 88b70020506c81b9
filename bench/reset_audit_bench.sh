#!/usr/bin/env bash
# Whether the audit trail says what was stored when clients reset their
# requests while the writes wait on row locks: RESETS requests (default
# 10,000) at CONCURRENCY connections (default 150), each reset by its client
# (RST) after a random 20-400 ms; a quarter of them PUT a setting whose row a
# psql session holds locked (FOR UPDATE) until every request was sent and
# HOLD seconds more (default 10, past the time a cancelled statement is given
# to settle), the rest read the settings. Once the lock is released and the
# server is done, each PUT's setting is either stored with its value or not,
# and its audit row says 2xx or not: the script counts, of the PUTs whose
# client had sent them whole before it reset, the writes whose audit
# contradicts the store (stored but not audited 2xx, or audited 2xx but not
# stored) and those with no audit row.
# OLD_BIN: another build's server binary, run first on a fresh database.
# NEW_BIN: this build's binary when it is built already (else build/release).
source "$(dirname "$0")/lib.sh"
RESETS="${RESETS:-10000}"
CONCURRENCY="${CONCURRENCY:-150}"
HOLD="${HOLD:-10}"
if [ -z "${NEW_BIN:-}" ]; then
  bench_build
  NEW_BIN="$ROOT/build/release/api"
fi
WORK="$(mktemp -d)"
trap 'bench_stop_api 2>/dev/null; kill "${HOLDER:-0}" 2>/dev/null; rm -rf "$WORK"' EXIT

measure() {
  local label="$1" bin="$2"
  API_BIN="$bin" bench_start_api
  local token api psql_db puts
  token="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
  api="http://127.0.0.1:$API_PORT/api/v1"
  psql_db=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -v ON_ERROR_STOP=1 -qAt)
  puts=$((RESETS / 4))
  # The rows the PUTs aim at, stored before with the value 0.
  "${psql_db[@]}" -c "INSERT INTO settings (id, puskesmas_id, category, key, value)
    SELECT gen_random_uuid(), '$CENTRE', 'resetbench', 'k' || g, '0' FROM generate_series(1, $puts) g"
  # The lock holder: takes the rows, then waits for the release file.
  (
    {
      echo "BEGIN;"
      echo "SELECT count(*) FROM (SELECT 1 FROM settings WHERE category = 'resetbench' ORDER BY id FOR UPDATE) held;"
      echo "\\! touch $WORK/locked"
      echo "\\! while [ ! -f $WORK/release ]; do sleep 0.1; done"
      echo "COMMIT;"
    } | "${psql_db[@]}" >/dev/null
  ) &
  HOLDER=$!
  while [ ! -f "$WORK/locked" ]; do sleep 0.1; done
  "${psql_db[@]}" -c "DELETE FROM audit_logs"
  python3 - "$API_PORT" "$token" "$RESETS" "$CONCURRENCY" "$WORK/sent" <<'PY'
import asyncio, random, socket, struct, sys
port, token, total, conc = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sent = open(sys.argv[5], "w")
jobs = iter(range(total))
async def one(i):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    if i % 4 == 0:
        k = i // 4 + 1
        body = '{"category":"resetbench","key":"k%d","value":%d}' % (k, k)
        req = ("PUT /api/v1/settings/resetbench/k%d HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s") % (k, token, len(body), body)
    else:
        req = "GET /api/v1/settings/?category=resetbench HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" % token
    w.write(req.encode())
    await w.drain()
    await asyncio.sleep(random.uniform(0.02, 0.4))
    if i % 4 == 0:
        sent.write("k%d\n" % (i // 4 + 1))
    s = w.get_extra_info("socket")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    w.transport.abort()
async def worker():
    for i in jobs:
        try:
            await one(i)
        except OSError:
            pass
async def main():
    await asyncio.gather(*(worker() for _ in range(conc)))
asyncio.run(main())
sent.close()
PY
  sleep "$HOLD"
  touch "$WORK/release"
  wait "$HOLDER"
  # The server done with what it holds: the audit queue drained, nothing in flight.
  local before=-1 now=0
  for _ in $(seq 1 60); do
    sleep 1
    now="$("${psql_db[@]}" -c "SELECT count(*) FROM audit_logs")"
    [ "$now" = "$before" ] && break
    before=$now
  done
  "${psql_db[@]}" -c "CREATE TABLE reset_bench_sent (key text PRIMARY KEY)"
  "${psql_db[@]}" -c "\\copy reset_bench_sent FROM '$WORK/sent'"
  "${psql_db[@]}" -F ' ' -c "
    WITH puts AS (
      SELECT s.key, s.value::text <> '0' AS stored,
             (SELECT array_agg(a.status_code) FROM audit_logs a
               WHERE a.method = 'PUT' AND a.path = '/api/v1/settings/resetbench/' || s.key) AS statuses
        FROM settings s JOIN reset_bench_sent USING (key)
       WHERE s.category = 'resetbench' AND s.puskesmas_id = '$CENTRE')
    SELECT '$label',
           count(*) FILTER (WHERE stored) AS stored,
           count(*) FILTER (WHERE stored AND NOT (200 <= ALL(statuses) AND 300 > ALL(statuses))) AS stored_not_2xx,
           count(*) FILTER (WHERE NOT stored AND 200 <= ANY(statuses) AND 300 > ANY(statuses)) AS not_stored_2xx,
           count(*) FILTER (WHERE statuses IS NULL) AS no_audit_row,
           (SELECT string_agg(status_code || ':' || n, ',' ORDER BY status_code) FROM
             (SELECT status_code, count(*) n FROM audit_logs WHERE method = 'PUT' GROUP BY 1) x) AS put_statuses
      FROM puts" | while read -r l stored sn ns none statuses; do
    printf '%-6s %s PUTs sent whole on locked rows (of %s): %s stored, %s stored but audited non-2xx, %s audited 2xx but not stored, %s without an audit row; PUT statuses %s\n' \
      "$l" "$(wc -l <"$WORK/sent")" "$puts" "$stored" "$sn" "$ns" "$none" "$statuses"
  done
  rm -f "$WORK/locked" "$WORK/release" "$WORK/sent"
  bench_stop_api
}

echo "this build: $(git -C "$ROOT" log --oneline -1)${OLD_BIN:+; the other: $OLD_BIN}; $RESETS resets at $CONCURRENCY"
if [ -n "${OLD_BIN:-}" ]; then measure other "$OLD_BIN"; fi
measure this "$NEW_BIN"
