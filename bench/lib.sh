# Shared pieces of the benchmark scripts: a Release build, the services, a
# running server with its own database, a staff token, wrk figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# The ids the benchmarks seed their rows under and sign their tokens for.
CENTRE="00000000-0000-4000-8000-000000000001"
POLI="00000000-0000-4000-8006-000000000001"
USER_ID="00000000-0000-4000-8000-0000000000a1"

bench_build() {
  bash scripts/setup --bench >/dev/null
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
  ninja ${JOBS:+-j"$JOBS"} -C build/release api >/dev/null
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Starts the server on a fresh database; sets API_PORT, API_PID, BENCH_DB.
# API_BIN: another build of the server to start (say an older one, to set
# its figures beside this one's on the same data).
# With SCALE_TEMPLATE=<database> the database is a copy of that one (say a
# database that bench_load_scale filled before), and the server is given the
# time to bring its schema up to date.
bench_start_api() {
  PG_SIZED="${PG_SIZED:-1}" bash scripts/services start >/dev/null
  # shellcheck disable=SC1091
  source .services.env
  BENCH_DB="bench_$$"
  psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d postgres -qc "DROP DATABASE IF EXISTS $BENCH_DB" >/dev/null
  createdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" ${SCALE_TEMPLATE:+-T "$SCALE_TEMPLATE"} "$BENCH_DB"
  local tries=100
  if [ -n "${SCALE_TEMPLATE:-}" ]; then tries=3000; fi
  API_PORT="$(free_port)"
  export BENCH_SECRET="bench-secret-key-0123456789abcdefghij"
  env APP_ENV=production APP_DEBUG=false JWT_SECRET_KEY="$BENCH_SECRET" DB_NAME="$BENCH_DB" \
    SERVER_HOST=127.0.0.1 SERVER_PORT="$API_PORT" RATE_LIMIT_REQUESTS=1000000000 REDIS_DB=1 "$@" \
    "${API_BIN:-./build/release/api}" >/tmp/bench-api-$$.log 2>&1 &
  API_PID=$!
  for _ in $(seq 1 "$tries"); do
    if curl -sf "http://127.0.0.1:$API_PORT/health/live" >/dev/null; then return 0; fi
    kill -0 "$API_PID" 2>/dev/null || break
    sleep 0.2
  done
  cat /tmp/bench-api-$$.log >&2
  return 1
}

# What autovacuum would do within a minute of a load or a migration: every
# table of database $1 changed since its last analyze vacuumed and analyzed.
bench_vacuum_changed() {
  local table psql_db=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$1" -v ON_ERROR_STOP=1 -q)
  for table in $("${psql_db[@]}" -Atc "SELECT relname FROM pg_stat_user_tables WHERE n_mod_since_analyze > 0"); do
    "${psql_db[@]}" -c "VACUUM ANALYZE $table"
  done
}

# The scale data of SCALE_DIR (default ../shared/bench beside the repository,
# or beside its parent)
# in the server's database: 1,000,000 patients and 5,000,000 audit entries,
# loaded in a few minutes, then vacuumed (bench_vacuum_changed). When the
# database is a copy of SCALE_TEMPLATE (loaded already), only the vacuum
# runs (the server's migrations may have filled tables).
bench_load_scale() {
  local dir="${SCALE_DIR:-$ROOT/../shared/bench}"
  if [ -z "${SCALE_TEMPLATE:-}" ]; then
    if [ -z "${SCALE_DIR:-}" ] && [ ! -f "$dir/load_scale.sql" ]; then dir="$ROOT/../../shared/bench"; fi
    [ -f "$dir/load_scale.sql" ] || {
      echo "bench: no $dir/load_scale.sql" >&2
      return 1
    }
    echo "loading the scale data (a few minutes) ..." >&2
    psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -v ON_ERROR_STOP=1 -q -f "$dir/load_scale.sql" \
      >/dev/null
  fi
  bench_vacuum_changed "$BENCH_DB"
}

# A large centre's history in database $1: the scale data and the visits of
# SCALE_DIR (load_scale.sql, load_visits.sql: several minutes), then $2
# patients (default 1000) soft-deleted; then bench_vacuum_changed. With
# SCALE_TEMPLATE set the loading is left out: the database is a copy of one
# loaded so, and only the vacuum runs.
bench_load_history() {
  local dir="${SCALE_DIR:-$ROOT/../shared/bench}"
  local psql_db=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$1" -v ON_ERROR_STOP=1 -q)
  if [ -z "${SCALE_TEMPLATE:-}" ]; then
    echo "loading the scale data and the visits into $1 (several minutes) ..." >&2
    "${psql_db[@]}" -f "$dir/load_scale.sql" >/dev/null
    "${psql_db[@]}" -f "$dir/load_visits.sql" >/dev/null
    "${psql_db[@]}" -c "UPDATE patients SET deleted_at = now() WHERE medical_record_number IN
      (SELECT 'RMS' || lpad((g * 997)::text, 9, '0') FROM generate_series(1, ${2:-1000}) g)" >/dev/null
  fi
  bench_vacuum_changed "$1"
}

# The database server's memory settings and the machine's load, for the
# figures' heading.
bench_settings() {
  local q="SELECT string_agg(name || '=' || current_setting(name), ' ' ORDER BY name) FROM pg_settings
    WHERE name IN ('shared_buffers', 'effective_cache_size', 'work_mem', 'jit')"
  echo "database: $(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -Atc "$q")"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
}

bench_stop_api() {
  kill -TERM "$API_PID" 2>/dev/null || true
  wait "$API_PID" 2>/dev/null || true
  psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d postgres -qc "DROP DATABASE IF EXISTS $BENCH_DB" >/dev/null || true
}

# A staff access token with the given permissions (JSON list), signed HS256.
bench_token() {
  python3 - "$BENCH_SECRET" "${1:-[\"*\"]}" "${2:-$CENTRE}" "${3:-$USER_ID}" <<'PY'
import base64, hashlib, hmac, json, sys, time, uuid
secret, perms, centre, user = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
now = int(time.time())
claims = {"user_id": user, "puskesmas_id": centre, "username": "bench", "email": "", "roles": ["admin"],
          "permissions": perms, "token_type": "access", "iss": "tevrak-api", "sub": user,
          "exp": now + 3600, "nbf": now, "iat": now, "jti": str(uuid.uuid4())}
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
body = b64(json.dumps(claims, separators=(",", ":")).encode())
sig = b64(hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
}

# Writes to $1 the wrk script of a visit registration of patient $3 at the
# benchmarks' clinic, with staff token $2.
bench_register_script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $2"
wrk.body = '{"patient_id":"$3","poli_id":"$POLI"}'
LUA
}

# A short run first, so that the pools have opened their connections before
# anything is measured (the reference tools measure warm connections too).
bench_warm() {
  local url="$1"
  shift
  wrk -t4 -c64 -d2s "$@" "$url" >/dev/null
}

# wrk at 64 connections; prints "requests/s p99".
bench_wrk() {
  local url="$1"
  shift
  local out rps p99
  out="$(wrk -t4 -c64 -d"${BENCH_SECONDS:-10}"s --latency "$@" "$url")"
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {print $2}')"
  echo "$rps $p99"
}

peak_rss_mb() {
  awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$1/status"
}

# Builds, starts the server (arguments: its extra environment) and makes a
# scratch folder WORK; both go when the script ends.
bench_start_with_work() {
  bench_build
  bench_start_api "$@"
  WORK="$(mktemp -d)"
  trap 'bench_stop_api; rm -rf "$WORK"' EXIT
}

# nginx serving the file $1 at 64 connections; prints "requests/s p99".
bench_nginx() {
  local dir port
  dir="$(mktemp -d)"
  port="$(free_port)"
  cp "$1" "$dir/body"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$port; root $dir; location / { default_type application/json; } }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir"
  sleep 0.5
  bench_wrk "http://127.0.0.1:$port/body"
  kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  rm -rf "$dir"
}

# The open-loop client of bench/fixed_rate.cpp, built beside the server;
# prints its path.
bench_fixed_rate_tool() {
  local bin="$ROOT/build/release/fixed_rate"
  if [ ! -x "$bin" ] || [ "$ROOT/bench/fixed_rate.cpp" -nt "$bin" ]; then
    c++ -O2 -std=c++20 -o "$bin" "$ROOT/bench/fixed_rate.cpp" -lpthread
  fi
  echo "$bin"
}

# The Node.js peer of SCALE_DIR (peer.js, MODE=patient, 8 workers) on the
# server's database and Redis, in WORK/peer; sets PEER_PORT and PEER_PID.
# False (with a word on stderr) when the material or Node.js is missing or
# its packages do not install.
bench_start_peer() {
  local dir="${SCALE_DIR:-$ROOT/../shared/bench}"
  if [ ! -f "$dir/peer.js" ] || ! command -v node >/dev/null; then
    echo "bench: no Node.js peer ($dir/peer.js, node); it is left out" >&2
    return 1
  fi
  local peer_dir="$WORK/peer"
  mkdir -p "$peer_dir"
  cp "$dir/peer.js" "$dir/package.json" "$dir/package-lock.json" "$peer_dir/"
  if ! (cd "$peer_dir" && npm ci --silent >/dev/null 2>&1); then
    echo "bench: npm ci failed; the Node.js peer is left out" >&2
    return 1
  fi
  PEER_PORT="$(free_port)"
  env PORT="$PEER_PORT" WORKERS=8 MODE=patient JWT_SECRET_KEY="$BENCH_SECRET" JWT_ISSUER=tevrak-api \
    DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_NAME="$BENCH_DB" DB_USER="$DB_USER" REDIS_HOST="$REDIS_HOST" \
    REDIS_PORT="$REDIS_PORT" PG_POOL=8 RATE_LIMIT_REQUESTS=1000000000 AUDIT_BATCH=100 LOG_LINES=1 \
    node "$peer_dir/peer.js" >/dev/null 2>"$WORK/peer.err" &
  PEER_PID=$!
  for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$PEER_PORT/health/live" >/dev/null && return 0; sleep 0.2; done
  echo "bench: the Node.js peer did not start; it is left out" >&2
  cat "$WORK/peer.err" >&2
  return 1
}

bench_stop_peer() {
  [ -n "${PEER_PID:-}" ] || return 0
  kill -TERM "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=""
}

# What libargon2 itself does with the server's password cost, one hash per
# thread on as many threads as the server runs derivations (the cores);
# prints hashes/s.
bench_argon2() {
  cc -O2 -o build/release/argon2_ref bench/argon2_ref.c -largon2 -lpthread
  build/release/argon2_ref "$(nproc)" "${BENCH_SECONDS:-10}"
}

# Prints "p50 p95 p99 failures requests" (ms) of the paths of the file $2 (or
# the one path $3) on $1 connections: one connection through sequential.py,
# which times each request alone, more through wrk with scale.lua. Reads
# TOKEN, SECS and API_PORT; BENCH_MIN_REQUESTS is passed on to sequential.py.
bench_lat() {
  local conns="$1" paths="$2" one="${3:-}"
  if [ "$conns" -eq 1 ]; then
    PATHS_FILE="$paths" PATH_ONE="$one" TOKEN="$TOKEN" BENCH_SECONDS="$SECS" \
      python3 "$ROOT/bench/sequential.py" "http://127.0.0.1:$API_PORT"
    return
  fi
  PATHS_FILE="$paths" PATH_ONE="$one" TOKEN="$TOKEN" \
    wrk -t"$((conns < 4 ? conns : 4))" -c"$conns" -d"${SECS}s" -s "$ROOT/bench/scale.lua" \
    "http://127.0.0.1:$API_PORT" | tail -1
}
