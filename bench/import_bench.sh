#!/usr/bin/env bash
# POST /api/v1/patients/import of a 10,000-row CSV file (every row a new
# patient with NIK, BPJS number, birth date, quoted address) against a
# Release build at a large centre's size: 1,000,000 patients of the centre
# first (bench_load_scale; SCALE_TEMPLATE=<database> copies a loaded one
# instead). Prints the wall time of the request, its status and counts, the
# rows the centre gained, the server's peak resident memory above its idle
# level, and beside it a COPY of the same rows (other numbers) into the same
# table with its indexes and triggers, the floor of any import.
# Target: under 5 s, and never a failure answer while rows were stored.
# The server runs with its default time limits unless SERVER_WRITE_TIMEOUT
# is set. ROWS=N changes the file's size; JOBS=N bounds the build.
source "$(dirname "$0")/lib.sh"
bench_start_with_work ${SERVER_WRITE_TIMEOUT:+SERVER_WRITE_TIMEOUT="$SERVER_WRITE_TIMEOUT"}
bench_load_scale

ROWS="${ROWS:-10000}"
TOKEN="$(bench_token '["*"]' "$CENTRE")"
API="http://127.0.0.1:$API_PORT/api/v1"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -v ON_ERROR_STOP=1 -qAt)

# The file, and the same rows as the table's columns for COPY (NIK and BPJS
# numbers of another range, record numbers of their own).
python3 - "$ROWS" "$WORK/patients.csv" "$WORK/copy.csv" "$CENTRE" "$USER_ID" <<'PY'
import csv, sys
rows, path, copy_path, centre, user = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
with open(path, "w") as f, open(copy_path, "w", newline="") as c:
    out = csv.writer(c)
    f.write("nama,nik,tanggal_lahir,jenis_kelamin,telepon,alamat,no_bpjs,asuransi\n")
    for i in range(rows):
        gender = "L" if i % 2 else "P"
        insurance = "BPJS" if i % 3 else "none"
        birth = f"{1950 + i % 60}-{1 + i % 12:02d}-{1 + i % 28:02d}"
        address = f"Jl. Melati {i % 200}, RT {i % 20:02d}/RW {i % 9:02d}"
        f.write(f'Pasien Impor {i},{3201000000000000 + i},{birth},{gender},08{1200000000 + i},"{address}",'
                f'{1000000000000 + i},{insurance}\n')
        out.writerow([centre, f"CP{i:09d}", f"Pasien Impor {i}", 3202000000000000 + i, birth,
                      "male" if i % 2 else "female", f"08{1200000000 + i}", address, 2000000000000 + i,
                      "bpjs" if i % 3 else "none", "true", user])
PY

before="$("${PSQL[@]}" -c "SELECT count(*) FROM patients WHERE puskesmas_id = '$CENTRE' AND deleted_at IS NULL")"
bench_settings
# Idle: after a warm request of the same route family.
curl -sf "$API/patients?per_page=1" -H "Authorization: Bearer $TOKEN" >/dev/null
idle_kb="$(awk '/VmRSS/ {print $2}' "/proc/$API_PID/status")"
start_ns="$(date +%s%N)"
status="$(curl -s -X POST "$API/patients/import" -H "Authorization: Bearer $TOKEN" -H 'Expect:' \
  -F "file=@$WORK/patients.csv;type=text/csv" -o "$WORK/answer.json" -w '%{http_code}')"
end_ns="$(date +%s%N)"
peak_kb="$(awk '/VmHWM/ {print $2}' "/proc/$API_PID/status")"
# Rows stored after the answer (a request cut by its time limit runs on).
sleep 2
after="$("${PSQL[@]}" -c "SELECT count(*) FROM patients WHERE puskesmas_id = '$CENTRE' AND deleted_at IS NULL")"

python3 - "$WORK/answer.json" "$status" <<'PY'
import json, sys
body = json.load(open(sys.argv[1]))
d = body.get("data") or {}
print(f"answer:                  {sys.argv[2]} {body.get('message')!r}, imported {d.get('imported')}, "
      f"failed {d.get('failed')}, total {d.get('total')}")
PY
echo "patients before / after: $before / $after (+$((after - before)))"
echo "file:                    $ROWS rows, $(($(stat -c %s "$WORK/patients.csv") / 1024)) KiB"
awk -v s="$start_ns" -v e="$end_ns" 'BEGIN {printf "import time:             %.2f s\n", (e - s) / 1e9}'
awk -v i="$idle_kb" -v p="$peak_kb" 'BEGIN {printf "peak RSS above idle:     %.1f MiB (idle %.1f MiB, peak %.1f MiB)\n", (p - i) / 1024, i / 1024, p / 1024}'

start_ns="$(date +%s%N)"
"${PSQL[@]}" -c "\\copy patients (puskesmas_id, medical_record_number, full_name, nik, birth_date, gender, phone, address, bpjs_number, insurance_type, is_active, created_by) FROM '$WORK/copy.csv' WITH (FORMAT csv)"
end_ns="$(date +%s%N)"
awk -v s="$start_ns" -v e="$end_ns" 'BEGIN {printf "COPY of the same rows:   %.2f s\n", (e - s) / 1e9}'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
