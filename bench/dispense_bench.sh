#!/usr/bin/env bash
# Throughput and p99 latency of POST /api/v1/pharmacy/dispense at 32
# connections: every request dispenses one item of its own issued
# prescription from one of 16 stock entries (one transaction each: the
# dispensing row, the locked relative stock update, the movement), then sets
# the prescription dispensed. Afterwards the ledger is checked against the
# stock entries.
source "$(dirname "$0")/lib.sh"
bench_start_with_work

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
API="http://127.0.0.1:$API_PORT/api/v1"
CONNECTIONS=32
THREADS=4
PRESCRIPTIONS="${BENCH_PRESCRIPTIONS:-200000}"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -qAt -v ON_ERROR_STOP=1)

MEDICINE="$("${PSQL[@]}" -c "SELECT id FROM medicine_references WHERE is_active ORDER BY code LIMIT 1")"
# Within the quantity bound (frame/kit/bounds.hpp), which refuses a larger stock-in.
START_QTY=900000
for i in $(seq 1 16); do
  curl -sf -X POST "$API/pharmacy/stocks" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"medicine_reference_id\":\"$MEDICINE\",\"batch_number\":\"BENCH-$i\",\"expiry_date\":\"2035-12-31\",
         \"quantity\":$START_QTY,\"unit_text\":\"tablet\"}" >/dev/null
done

# One visit, and one issued prescription with one item per request to come.
"${PSQL[@]}" <<SQL
INSERT INTO patients (id, puskesmas_id, medical_record_number, full_name)
  VALUES ('00000000-0000-4000-8000-0000000000b1', '$CENTRE', 'BENCH-0001', 'Pasien Uji Beban');
INSERT INTO visits (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date)
  VALUES ('00000000-0000-4000-8000-0000000000c1', '$CENTRE', '00000000-0000-4000-8000-0000000000b1', '$POLI',
          'BENCH-0001', CURRENT_DATE);
CREATE TEMP TABLE seq AS SELECT g, gen_random_uuid() AS rx, gen_random_uuid() AS item
  FROM generate_series(1, $PRESCRIPTIONS) g;
INSERT INTO prescriptions (id, visit_id, prescription_number, status)
  SELECT rx, '00000000-0000-4000-8000-0000000000c1', 'RXB-' || g, 'issued' FROM seq;
INSERT INTO prescription_items (id, prescription_id, medicine_name, dosage, quantity, sort_order)
  SELECT item, rx, 'Obat Uji', '3x1', 10, 1 FROM seq;
\copy (SELECT s.rx, s.item, st.id FROM seq s JOIN (SELECT id, row_number() OVER (ORDER BY batch_number) - 1 AS k FROM medicine_stocks) st ON st.k = s.g % 16 ORDER BY s.g) TO '$WORK/items.txt' WITH (FORMAT text, DELIMITER ' ')
ANALYZE;
SQL

# Each wrk thread takes every THREADS-th line, from its own offset.
cat >"$WORK/dispense.lua" <<'LUA'
local next_id = 0
function setup(thread)
  thread:set("tid", next_id)
  next_id = next_id + 1
end
function init(args)
  local nthreads, file = tonumber(args[1]), args[2]
  items, pos = {}, 0
  local i = 0
  for line in io.lines(file) do
    if i % nthreads == tid then items[#items + 1] = line end
    i = i + 1
  end
  wrk.method = "POST"
  wrk.headers["Authorization"] = "Bearer " .. args[3]
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  pos = pos + 1
  local rx, item, stock = items[pos]:match("(%S+) (%S+) (%S+)")
  return wrk.format(nil, nil, nil, '{"prescription_id":"' .. rx .. '","items":[{"prescription_item_id":"' ..
    item .. '","stock_id":"' .. stock .. '","quantity_dispensed":1}]}')
end
LUA

# Warm-up (it dispenses too), then the measured run on the items left.
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s -s "$WORK/dispense.lua" "$API/pharmacy/dispense" -- "$THREADS" \
  "$WORK/items.txt" "$TOKEN" >"$WORK/warm.out"
used="$("${PSQL[@]}" -c "SELECT count(*) FROM dispensings")"
grep -v -F -f <("${PSQL[@]}" -c "SELECT prescription_item_id FROM dispensings") "$WORK/items.txt" >"$WORK/left.txt" || true
out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${BENCH_SECONDS:-10}"s --latency -s "$WORK/dispense.lua" \
  "$API/pharmacy/dispense" -- "$THREADS" "$WORK/left.txt" "$TOKEN")"
rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
p99="$(echo "$out" | awk '$1=="99%" {print $2}')"
non2xx="$(echo "$out" | awk '/Non-2xx/ {print $5}')"

# The ledger: one "out" movement per dispensing, and every stock entry's
# quantity equal to its start minus what its movements took.
read -r dispensed movements mismatched < <("${PSQL[@]}" -F ' ' -c "
  SELECT (SELECT count(*) FROM dispensings),
         (SELECT count(*) FROM stock_movements WHERE reference_type = 'dispensing'),
         (SELECT count(*) FROM medicine_stocks s WHERE s.quantity <>
            (SELECT sum(m.quantity) FROM stock_movements m WHERE m.stock_id = s.id))")

echo "POST /api/v1/pharmacy/dispense: $rps dispensings/s, p99 $p99 ($CONNECTIONS connections, one item each)"
echo "non-2xx answers:                ${non2xx:-0}"
echo "warm-up dispensings:            $used"
echo "ledger: $dispensed dispensings, $movements dispensing movements, $mismatched stock entries off their ledger"
