#!/usr/bin/env bash
# The large reads of a centre that joins a running database with its
# history. The database first holds another centre's (BENCH_OLD_VISITS
# visits, default 100,000, with their patients, payments, stock lots and
# audit entries) and is analyzed; then the new centre's year is loaded
# (BENCH_VISITS visits, default 10,001, of 2,000 patients of whom 200 are
# deleted, a payment each, 2,000 stock lots, 20,000 audit entries) and left
# unanalyzed, as autovacuum leaves a large table until a tenth of it changed
# (here it is kept off those tables for the cold run). Every read is timed
# cold (the median of BENCH_REPEAT requests, default 3), then again warm
# after ANALYZE; a read that goes quadratic when the planner takes the new
# centre for a handful of rows shows as a cold time far above its warm one.
source "$(dirname "$0")/lib.sh"
bench_start_with_work

NEW="00000000-0000-4000-8000-0000000000b2"
NEW_POLI="00000000-0000-4000-8006-0000000000b2"
VISITS="${BENCH_VISITS:-10001}"
OLD_VISITS="${BENCH_OLD_VISITS:-100000}"
REPEAT="${BENCH_REPEAT:-3}"
TOKEN="$(bench_token '["*"]' "$NEW" "$USER_ID")"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -qAt -v ON_ERROR_STOP=1)

echo "loading the running database: $OLD_VISITS visits of another centre ..." >&2
"${PSQL[@]}" <<SQL
INSERT INTO patients (puskesmas_id, medical_record_number, full_name, nik, phone)
  SELECT '$CENTRE', 'OLD-' || lpad(g::text, 6, '0'), 'Pasien Lama ' || g, (3200000000000000 + g)::text,
         '0812' || lpad(g::text, 8, '0')
  FROM generate_series(1, 20000) g;
CREATE TEMP TABLE pts AS SELECT id, row_number() OVER (ORDER BY medical_record_number) - 1 AS k
  FROM patients WHERE medical_record_number LIKE 'OLD-%';
INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status, payment_status,
                    total_amount, paid_amount)
  SELECT '$CENTRE', p.id, '$POLI', 'OV-' || lpad(g::text, 7, '0'), DATE '2023-01-01' + (g % 700),
         'completed', 'paid', 15000, 15000
  FROM generate_series(1, $OLD_VISITS) g JOIN pts p ON p.k = g % 20000;
INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)
  SELECT v.id, '$CENTRE', 'OP-' || v.visit_number, v.visit_date + TIME '10:00', 'cash', v.total_amount
  FROM visits v WHERE v.puskesmas_id = '$CENTRE' AND v.visit_number <= 'OV-0030000';
INSERT INTO medicine_stocks (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity, unit_text)
  SELECT gen_random_uuid(), '$CENTRE', m.id, 'OB-' || g, DATE '2026-01-01' + (g % 700), g % 50, 'Tablet'
  FROM generate_series(1, 5) g CROSS JOIN (SELECT id FROM medicine_references WHERE is_active) m;
INSERT INTO audit_logs (puskesmas_id, action, resource_type, status_code, created_at)
  SELECT '$CENTRE', 'READ', 'patient', 200, TIMESTAMPTZ '2024-01-01' + g * INTERVAL '1 minute'
  FROM generate_series(1, $OLD_VISITS) g;
SQL
bench_vacuum_changed "$BENCH_DB"
TABLES="$("${PSQL[@]}" -c "SELECT relname FROM pg_stat_user_tables")"
for table in $TABLES; do "${PSQL[@]}" -c "ALTER TABLE $table SET (autovacuum_enabled = false)"; done

echo "loading the new centre: $VISITS visits ..." >&2
"${PSQL[@]}" <<SQL
INSERT INTO puskesmas (id, code, name, type) VALUES ('$NEW', 'P-NEW', 'Puskesmas Baru', 'Rawat Jalan');
INSERT INTO polis (id, puskesmas_id, code, name) VALUES ('$NEW_POLI', '$NEW', 'UMUM', 'Poli Umum');
INSERT INTO patients (puskesmas_id, medical_record_number, full_name, nik, phone)
  SELECT '$NEW', 'NEW-' || lpad(g::text, 6, '0'), 'Pasien Baru ' || g, (3300000000000000 + g)::text,
         '0813' || lpad(g::text, 8, '0')
  FROM generate_series(1, 2000) g;
CREATE TEMP TABLE npts AS SELECT id, row_number() OVER (ORDER BY medical_record_number) - 1 AS k
  FROM patients WHERE medical_record_number LIKE 'NEW-%';
INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status, payment_status,
                    total_amount, paid_amount)
  SELECT '$NEW', p.id, '$NEW_POLI', 'NV-' || lpad(g::text, 7, '0'), DATE '2024-01-01' + (g % 366),
         'completed', 'paid', 15000, 15000
  FROM generate_series(1, $VISITS) g JOIN npts p ON p.k = g % 2000;
UPDATE patients SET deleted_at = now() WHERE medical_record_number LIKE 'NEW-%' AND medical_record_number LIKE '%0';
INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)
  SELECT v.id, '$NEW', 'NP-' || v.visit_number, v.visit_date + TIME '10:00', 'cash', v.total_amount
  FROM visits v WHERE v.puskesmas_id = '$NEW';
INSERT INTO medicine_stocks (id, puskesmas_id, medicine_reference_id, batch_number, expiry_date, quantity, unit_text)
  SELECT gen_random_uuid(), '$NEW', m.id, 'NB-' || g, DATE '2026-01-01' + (g % 700), g % 50, 'Tablet'
  FROM generate_series(1, 20) g CROSS JOIN (SELECT id FROM medicine_references WHERE is_active) m;
INSERT INTO audit_logs (puskesmas_id, action, resource_type, status_code, created_at)
  SELECT '$NEW', 'READ', 'patient', 200, TIMESTAMPTZ '2024-06-01' + g * INTERVAL '1 minute'
  FROM generate_series(1, 20000) g;
SQL

YEAR="date_from=2024-01-01&date_to=2024-12-31"
READS=(
  "reports/visits?$YEAR"
  "reports/visits?$YEAR&page=400"
  "reports/visits?format=csv&$YEAR"
  "reports/visits?format=xlsx&$YEAR"
  "reports/visits?format=pdf&$YEAR"
  "reports/billing?$YEAR"
  "reports/billing?$YEAR&page=400"
  "reports/billing?format=csv&$YEAR"
  "reports/billing?format=xlsx&$YEAR"
  "reports/billing?format=pdf&$YEAR"
  "reports/pharmacy?format=csv"
  "reports/summary?$YEAR"
  "dashboard"
  "patients"
  "patients?page=80"
  "patients?search=Pasien%20Baru"
  "patients?search=3300000000001234"
  "patients/search?q=Baru%2012"
  "visits"
  "visits?page=400"
  "visits?$YEAR&sort_by=visit_date"
  "audit-logs"
  "audit-logs?page=400"
  "audit-logs?date_from=2024-06-01&date_to=2024-06-30"
  "pharmacy/stocks"
  "pharmacy/stocks?page=80"
  "pharmacy/stocks?low_stock=true"
)

# "status median-seconds" of REPEAT requests of path $1 (a request is cut
# at 60 s; the server's own limit answers 504 before).
timed() {
  local out status=200 times=()
  for _ in $(seq 1 "$REPEAT"); do
    out="$(curl -s -o /dev/null -m 60 -w '%{http_code} %{time_total}' -H "Authorization: Bearer $TOKEN" \
      "http://127.0.0.1:$API_PORT/api/v1/$1")"
    [ "${out% *}" = 200 ] || status="${out% *}"
    times+=("${out#* }")
  done
  echo "$status $(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
}

declare -A COLD
for read in "${READS[@]}"; do COLD[$read]="$(timed "$read")"; done
for table in $TABLES; do "${PSQL[@]}" -c "ALTER TABLE $table RESET (autovacuum_enabled)"; done
bench_vacuum_changed "$BENCH_DB"

bench_settings
echo "new centre: $VISITS visits (of its 2,000 patients 200 deleted), beside $OLD_VISITS of another centre"
printf '%-58s %-6s %-9s %-6s %s\n' "read (median of $REPEAT)" status "cold s" status "warm s"
for read in "${READS[@]}"; do
  warm="$(timed "$read")"
  printf '%-58s %-6s %-9s %-6s %s\n' "$read" ${COLD[$read]} $warm
done
