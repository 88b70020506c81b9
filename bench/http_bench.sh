#!/usr/bin/env bash
# Throughput and p99 latency of GET /health/live and of an authenticated staff
# route at 64 connections, beside nginx serving a static file on this machine.
source "$(dirname "$0")/lib.sh"
bench_build
bench_start_api
trap bench_stop_api EXIT
TOKEN="$(bench_token '["*"]')"

bench_warm "http://127.0.0.1:$API_PORT/api/v1/health/stats" -H "Authorization: Bearer $TOKEN"
read -r live_rps live_p99 < <(bench_wrk "http://127.0.0.1:$API_PORT/health/live")
read -r staff_rps staff_p99 < <(bench_wrk "http://127.0.0.1:$API_PORT/api/v1/health/stats" -H "Authorization: Bearer $TOKEN")

# The reference: nginx serving a file with the liveness answer's bytes.
LIVE="$(mktemp)"
curl -s "http://127.0.0.1:$API_PORT/health/live" >"$LIVE"
read -r ngx_rps ngx_p99 < <(bench_nginx "$LIVE")
rm -f "$LIVE"

echo "GET /health/live:          $live_rps req/s, p99 $live_p99"
echo "GET /api/v1/health/stats:  $staff_rps req/s, p99 $staff_p99 (staff token)"
echo "nginx static file:         $ngx_rps req/s, p99 $ngx_p99"
python3 -c "print('ratio live/nginx: %.2f' % ($live_rps/$ngx_rps))"
echo "peak RSS of the server:    $(peak_rss_mb "$API_PID") MiB"
