#!/usr/bin/env bash
# 64 concurrent logins (Argon2id with the default cost) for a while: the
# throughput and the server's peak resident memory.
source "$(dirname "$0")/lib.sh"
bench_build
PASSWORD='Bench-Passw0rd!'
bench_start_api ADMIN_USERNAME=benchadmin ADMIN_EMAIL=bench@example.org ADMIN_PASSWORD="$PASSWORD"
trap bench_stop_api EXIT
LUA="$(mktemp --suffix=.lua)"
cat >"$LUA" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"benchadmin","password":"$PASSWORD"}'
LUA
check="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d "{\"username\":\"benchadmin\",\"password\":\"$PASSWORD\"}" "http://127.0.0.1:$API_PORT/api/v1/auth/login")"
echo "login answers $check"
read -r rps p99 < <(bench_wrk "http://127.0.0.1:$API_PORT/api/v1/auth/login" -s "$LUA")
rm -f "$LUA"
echo "64 concurrent logins: $rps logins/s, p99 $p99"
ref="$(bench_argon2)"
echo "libargon2 alone, $(nproc) threads: $ref hashes/s (logins $(python3 -c "print('%.2fx' % ($rps/$ref))"))"
echo "peak RSS of the server: $(peak_rss_mb "$API_PID") MiB"
