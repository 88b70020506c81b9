#!/usr/bin/env bash
# POST /api/v1/patients/import of a 10,000-row CSV file (every row a new
# patient with NIK, BPJS number, birth date, quoted address) against a
# Release build: the wall time of the request, the answer's counts, and the
# server's peak resident memory above its idle level before the import.
# Target: under 10 s and under 200 MiB above idle. JOBS=N bounds the build.
# The request's time limit is raised so that a slow run is measured whole
# instead of being cut at the default 15 s.
source "$(dirname "$0")/lib.sh"
bench_start_with_work SERVER_WRITE_TIMEOUT=300s

ROWS="${ROWS:-10000}"
TOKEN="$(bench_token '["*"]' "$CENTRE")"
API="http://127.0.0.1:$API_PORT/api/v1"

python3 - "$ROWS" >"$WORK/patients.csv" <<'PY'
import sys
rows = int(sys.argv[1])
print("nama,nik,tanggal_lahir,jenis_kelamin,telepon,alamat,no_bpjs,asuransi")
for i in range(rows):
    gender = "L" if i % 2 else "P"
    insurance = "BPJS" if i % 3 else "none"
    print(f'Pasien Impor {i},{3201000000000000 + i},{1950 + i % 60}-{1 + i % 12:02d}-{1 + i % 28:02d},{gender},'
          f'08{1200000000 + i},"Jl. Melati {i % 200}, RT {i % 20:02d}/RW {i % 9:02d}",{1000000000000 + i},{insurance}')
PY

# Idle: after a warm request of the same route family.
curl -sf "$API/patients?per_page=1" -H "Authorization: Bearer $TOKEN" >/dev/null
idle_kb="$(awk '/VmRSS/ {print $2}' "/proc/$API_PID/status")"
start_ns="$(date +%s%N)"
curl -sf -X POST "$API/patients/import" -H "Authorization: Bearer $TOKEN" \
  -F "file=@$WORK/patients.csv;type=text/csv" -o "$WORK/answer.json"
end_ns="$(date +%s%N)"
peak_kb="$(awk '/VmHWM/ {print $2}' "/proc/$API_PID/status")"

python3 - "$WORK/answer.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["data"]
print(f"answer:                  imported {d['imported']}, failed {d['failed']}, total {d['total']}")
PY
echo "load average at the end:  $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "file:                    $ROWS rows, $(($(stat -c %s "$WORK/patients.csv") / 1024)) KiB"
awk -v s="$start_ns" -v e="$end_ns" 'BEGIN {printf "import time:             %.2f s\n", (e - s) / 1e9}'
awk -v i="$idle_kb" -v p="$peak_kb" 'BEGIN {printf "peak RSS above idle:     %.1f MiB (idle %.1f MiB, peak %.1f MiB)\n", (p - i) / 1024, i / 1024, p / 1024}'
