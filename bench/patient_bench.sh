#!/usr/bin/env bash
# Throughput and p99 latency of GET /api/v1/patients/{id} with a staff token
# at 64 connections, beside pgbench running the same database work (the
# patient select and one audit insert per request) at the same concurrency.
source "$(dirname "$0")/lib.sh"
bench_start_with_work

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"

PATIENT_ID="$(curl -sf -X POST "$API/patients" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"full_name":"Pasien Uji Beban","nik":"3201010101900001","birth_date":"1990-01-01","gender":"male",
       "phone":"081234567890","address":"Jl. Melati 3","insurance_type":"bpjs","bpjs_number":"0001234567890"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')"
curl -sf "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN" >/dev/null

bench_warm "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN"
read -r api_rps api_p99 < <(bench_wrk "$API/patients/$PATIENT_ID" -H "Authorization: Bearer $TOKEN")
api_rss="$(peak_rss_mb "$API_PID")"

# The same statements straight on the database: the patient read of the route
# and the audit entry the staff recorder writes for it.
cat >"$WORK/patient.sql" <<SQL
SELECT id, puskesmas_id, medical_record_number, bpjs_number, bpjs_fktp_code, bpjs_fktp_name, nik, full_name,
  birth_place, birth_date, gender, blood_type, rhesus, phone, phone_alt, email, address, rt, rw, village_code,
  district_code, regency_code, province_code, postal_code, emergency_contact_name, emergency_contact_phone,
  emergency_contact_relation, marital_status, education_level, employment_status, religion, ethnicity,
  insurance_type, insurance_number, insurance_name, mother_name, father_name, spouse_name, username,
  password_hash, email_verified, phone_verified, portal_enabled, last_login_at, is_active, is_deceased,
  deceased_at, deleted_at, created_at, updated_at, created_by, updated_by
  FROM patients WHERE id = '$PATIENT_ID' AND deleted_at IS NULL;
INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, ip_address,
  user_agent, old_values, new_values, metadata, status_code, error_message)
  VALUES (gen_random_uuid(), '$CENTRE', '$USER_ID', 'view', 'patient', NULL, 'GET', '/api/v1/patients/$PATIENT_ID',
  '127.0.0.1', 'wrk', NULL, NULL, NULL, 200, NULL);
SQL
(cd "$WORK" && pgbench -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -n -M prepared -c 64 -j 4 \
  -T "${BENCH_SECONDS:-10}" -f patient.sql -l --log-prefix=pgb "$BENCH_DB" >"$WORK/pgbench.out" 2>&1) || {
  cat "$WORK/pgbench.out" >&2
  exit 1
}
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.out")"
# Per-transaction logs: the third field is the latency in microseconds.
pg_p99="$(cat "$WORK"/pgb.* | awk '{print $3}' | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2fms", a[i]/1000}')"

echo "GET /api/v1/patients/{id}:  $api_rps req/s, p99 $api_p99 (64 connections, staff token)"
echo "pgbench, same SQL:          $pg_tps tx/s, p99 $pg_p99 (64 clients, select + audit insert)"
python3 -c "print('ratio api/pgbench:          %.2f' % ($api_rps/$pg_tps))"
echo "peak RSS of the server:     $api_rss MiB"
