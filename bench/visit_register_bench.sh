#!/usr/bin/env bash
# Registrations of visits at one clinic (POST /visits, one patient, one
# clinic) on 1 and on 16 connections: requests a second, p50 and p99, this
# build beside another one (OLD_BIN: its server binary, say a Release build
# of an older commit in a worktree of its own) in one run. Each build gets a
# fresh database of its own with the same patient; the rounds alternate the
# builds, so that a change in the machine's load falls on both.
# BENCH_SECONDS: length of each figure (default 10); ROUNDS: rounds of both
# builds (default 2).
source "$(dirname "$0")/lib.sh"
SECS="${BENCH_SECONDS:-10}"
ROUNDS="${ROUNDS:-2}"
OLD_BIN="${OLD_BIN:?OLD_BIN: the server binary of the other build}"
bench_build
NEW_BIN="$ROOT/build/release/api"
WORK="$(mktemp -d)"
trap 'bench_stop_api 2>/dev/null; rm -rf "$WORK"' EXIT

# One build's figures: "<label> <conns>: req/s p50 p99 non-2xx".
measure() {
  local label="$1" bin="$2"
  API_BIN="$bin" bench_start_api
  local token api patient
  token="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
  api="http://127.0.0.1:$API_PORT/api/v1"
  patient="$(curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"full_name":"Pasien Bench","gender":"male","birth_date":"1990-01-01","address":"Jl. Bench 1"}' \
    "$api/patients" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])')"
  bench_register_script "$WORK/register.lua" "$token" "$patient"
  # Warm: the pool's connections open, the statements prepared.
  wrk -t4 -c16 -d2s -s "$WORK/register.lua" "$api/visits" >/dev/null
  for conns in 1 16; do
    out="$(wrk -t"$((conns < 4 ? conns : 4))" -c"$conns" -d"${SECS}s" --latency -s "$WORK/register.lua" "$api/visits")"
    printf '%-8s %2s connection(s): %9s req/s  p50 %8s  p99 %8s  non-2xx %s\n' "$label" "$conns" \
      "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" "$(echo "$out" | awk '$1=="50%" {print $2}')" \
      "$(echo "$out" | awk '$1=="99%" {print $2}')" "$(echo "$out" | awk '/Non-2xx/ {print $NF}' | grep . || echo 0)"
  done
  bench_stop_api
}

echo "POST /visits, one patient at one clinic; this build: $(git -C "$ROOT" log --oneline -1)"
echo "the other: $OLD_BIN"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
  measure other "$OLD_BIN"
  measure this "$NEW_BIN"
done
