#!/usr/bin/env bash
# What a request costs the server on its way through: for the liveness probe,
# a staff patient read, the caller's own account (GET /auth/me), each at 64
# connections, and a visit registration at one clinic on 16 connections, the
# requests a second, p50 and p99, and the server's CPU (utime+stime of
# /proc/<pid>/stat) and context switches (voluntary and nonvoluntary, summed
# over /proc/<pid>/task/*/status) per request, with PostgreSQL's CPU per
# request beside them (its processes' utime+stime).
# OLD_BIN: another build's server binary (say a Release build of an older
# commit in a worktree of its own), measured beside this one in one run, the
# builds alternating in each round, each on a fresh database with the same rows.
# BENCH_SECONDS: length of each figure (default 8); ROUNDS: rounds (default 2);
# WRK_THREADS: wrk's threads (default 8); ROUTES: which of "live patient me
# visits" to measure (default all).
source "$(dirname "$0")/lib.sh"
SECS="${BENCH_SECONDS:-8}"
ROUNDS="${ROUNDS:-2}"
WRK_THREADS="${WRK_THREADS:-8}"
ROUTES=" ${ROUTES:-live patient me visits} "
# NEW_BIN: this build's binary when it is built already (else build/release).
if [ -z "${NEW_BIN:-}" ]; then
  bench_build
  NEW_BIN="$ROOT/build/release/api"
fi
WORK="$(mktemp -d)"
trap 'bench_stop_api 2>/dev/null; rm -rf "$WORK"' EXIT
TICK="$(getconf CLK_TCK)"

# utime+stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Context switches summed over a process's threads.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}'
}
# The database server's CPU, in clock ticks: its processes' utime+stime and
# what its postmaster reaped of backends that ended (cutime+cstime).
pg_ticks() {
  local pm
  pm="$(head -1 "$SERVICES_DIR/pgdata/postmaster.pid")"
  {
    awk '{print $16 + $17}' "/proc/$pm/stat"
    for p in $pm $(pgrep -P "$pm"); do awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null; done
  } | awk '{s += $1} END {print s + 0}'
}

# One figure: prints "req/s p50 p99 cpu_us ctx pg_cpu_us non2xx".
# Arguments: connections, then wrk's own (URL, -H, -s ...).
figure() {
  local conns="$1"
  shift
  local t=$((conns < WRK_THREADS ? conns : WRK_THREADS))
  wrk -t"$t" -c"$conns" -d2s "$@" >/dev/null
  local c0 s0 p0 out c1 s1 p1
  c0="$(cpu_ticks "$API_PID")" s0="$(switches "$API_PID")" p0="$(pg_ticks)"
  out="$(wrk -t"$t" -c"$conns" -d"${SECS}s" --latency "$@")"
  c1="$(cpu_ticks "$API_PID")" s1="$(switches "$API_PID")" p1="$(pg_ticks)"
  local reqs rps p50 p99 bad
  reqs="$(echo "$out" | awk '/requests in/ {print $1}')"
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p50="$(echo "$out" | awk '$1=="50%" {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {print $2}')"
  bad="$(echo "$out" | awk '/Non-2xx/ {print $NF}' | grep . || echo 0)"
  python3 -c "
r=$reqs; tick=$TICK
print('%s %s %s %.1f %.2f %.1f %s' % ('$rps', '$p50', '$p99', ($c1-$c0)/tick*1e6/r, ($s1-$s0)/r, ($p1-$p0)/tick*1e6/r, '$bad'))"
}

row() {
  local label="$1" route="$2"
  shift 2
  read -r rps p50 p99 cpu ctx pg bad < <(figure "$@")
  printf '%-6s %-34s %10s req/s  p50 %8s  p99 %8s  %7s us CPU  %5s switches  PostgreSQL %6s us  non-2xx %s\n' \
    "$label" "$route" "$rps" "$p50" "$p99" "$cpu" "$ctx" "$pg" "$bad"
}

json_id() { python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])'; }

# One build's figures, on a fresh database.
measure() {
  local label="$1" bin="$2"
  API_BIN="$bin" bench_start_api
  local token api patient role user me
  token="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
  api="http://127.0.0.1:$API_PORT/api/v1"
  patient="$(curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"full_name":"Pasien Bench","nik":"3201010101900001","gender":"male","birth_date":"1990-01-01",
         "phone":"081234567890","address":"Jl. Bench 1","insurance_type":"bpjs","bpjs_number":"0001234567890"}' \
    "$api/patients" | json_id)"
  role="$(curl -sf -H "Authorization: Bearer $token" "$api/roles" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"][0]["id"])')"
  user="$(curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"username\":\"benchme\",\"email\":\"bench@example.com\",\"password\":\"Bench-Pass-123\",
         \"full_name\":\"Bench Me\",\"role_ids\":[\"$role\"]}" "$api/users" | json_id)"
  me="$(bench_token '["*"]' "$CENTRE" "$user")"
  bench_register_script "$WORK/register.lua" "$token" "$patient"
  case "$ROUTES" in *" live "*) row "$label" "GET /health/live" 64 "http://127.0.0.1:$API_PORT/health/live" ;; esac
  case "$ROUTES" in *" patient "*)
    row "$label" "GET /api/v1/patients/{id}" 64 "$api/patients/$patient" -H "Authorization: Bearer $token" ;;
  esac
  case "$ROUTES" in *" me "*) row "$label" "GET /api/v1/auth/me" 64 "$api/auth/me" -H "Authorization: Bearer $me" ;; esac
  case "$ROUTES" in *" visits "*)
    row "$label" "POST /api/v1/visits (one clinic)" 16 -s "$WORK/register.lua" "$api/visits" ;;
  esac
  bench_stop_api
}

echo "this build: $(git -C "$ROOT" log --oneline -1)${OLD_BIN:+; the other: $OLD_BIN}"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, ${SECS}s each)"
  if [ -n "${OLD_BIN:-}" ]; then measure other "$OLD_BIN"; fi
  measure this "$NEW_BIN"
done
