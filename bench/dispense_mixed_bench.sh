#!/usr/bin/env bash
# The pharmacy under a mixed load on shared stock: 32 clients for 60 s, each
# sending dispenses of prescriptions of 1-3 items (the items in random order,
# on 4 shared lots), stock-ins into those lots and adjustments of them; beside
# them one client saves a medical record again and again. Prints the answers
# by status, the conflicts the server ran again and those it gave up on, the
# medical-record save's latency, and whether the stock equals its ledger.
# Arguments: extra environment of the server (DB_MAX_OPEN_CONNS=64, say).
source "$(dirname "$0")/lib.sh"
bench_start_with_work "$@"

TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
PSQL=(psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$BENCH_DB" -qAt -v ON_ERROR_STOP=1)
CLIENTS="${BENCH_CLIENTS:-32}"
SECONDS_RUN="${BENCH_SECONDS:-60}"
PRESCRIPTIONS="${BENCH_PRESCRIPTIONS:-60000}"

MEDICINE="$("${PSQL[@]}" -c "SELECT id FROM medicine_references WHERE is_active ORDER BY code LIMIT 1")"
for i in 1 2 3 4; do
  curl -sS --fail-with-body -X POST "http://127.0.0.1:$API_PORT/api/v1/pharmacy/stocks" -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' \
    -d "{\"medicine_reference_id\":\"$MEDICINE\",\"batch_number\":\"MIX-$i\",\"expiry_date\":\"2035-12-31\",
         \"quantity\":900000,\"unit_text\":\"tablet\"}" >/dev/null || { echo "stock-in refused" >&2; exit 1; }
done

"${PSQL[@]}" <<SQL
INSERT INTO patients (id, puskesmas_id, medical_record_number, full_name)
  VALUES ('00000000-0000-4000-8000-0000000000b1', '$CENTRE', 'BENCH-0001', 'Pasien Uji Beban');
INSERT INTO visits (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date)
  VALUES ('00000000-0000-4000-8000-0000000000c1', '$CENTRE', '00000000-0000-4000-8000-0000000000b1', '$POLI',
          'BENCH-0001', CURRENT_DATE),
         ('00000000-0000-4000-8000-0000000000c2', '$CENTRE', '00000000-0000-4000-8000-0000000000b1', '$POLI',
          'BENCH-0002', CURRENT_DATE);
CREATE TEMP TABLE seq AS SELECT g, gen_random_uuid() AS rx, 1 + g % 3 AS n FROM generate_series(1, $PRESCRIPTIONS) g;
INSERT INTO prescriptions (id, visit_id, prescription_number, status)
  SELECT rx, '00000000-0000-4000-8000-0000000000c1', 'RXM-' || g, 'issued' FROM seq;
INSERT INTO prescription_items (id, prescription_id, medicine_name, dosage, quantity, sort_order)
  SELECT gen_random_uuid(), rx, 'Obat Uji', '3x1', 10, k FROM seq, generate_series(1, 3) k WHERE k <= n;
\copy (SELECT p.prescription_id, string_agg(p.id::text, ',' ORDER BY p.sort_order) FROM prescription_items p GROUP BY p.prescription_id) TO '$WORK/rx.txt' WITH (FORMAT text, DELIMITER ' ')
\copy (SELECT id FROM medicine_stocks ORDER BY batch_number) TO '$WORK/lots.txt'
ANALYZE;
SQL

cat >"$WORK/mixed.py" <<'PY'
import http.client, json, random, sys, threading, time
port, token, rx_file, lots_file, medicine, clients, secs, mode = sys.argv[1:9]
clients, secs = int(clients), float(secs)
rxs = [l.split() for l in open(rx_file)]
lots = [l.strip() for l in open(lots_file)]
head = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
lock = threading.Lock()
statuses, saves = {}, []
next_rx = [0]
end = time.time() + secs

def take():
    with lock:
        i = next_rx[0]
        next_rx[0] += 1
    return rxs[i] if i < len(rxs) else None

def call(conn, method, path, body):
    conn.request(method, path, json.dumps(body), head)
    r = conn.getresponse()
    r.read()
    return r.status

def client(seed):
    rnd = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    while time.time() < end:
        kind = rnd.random()
        try:
            if kind < 0.8:
                rx = take()
                if rx is None:
                    break
                items = rx[1].split(",")
                body = {"prescription_id": rx[0], "items": [
                    {"prescription_item_id": it, "stock_id": rnd.choice(lots), "quantity_dispensed": 1} for it in items]}
                rnd.shuffle(body["items"])
                st, what = call(conn, "POST", "/api/v1/pharmacy/dispense", body), "dispense"
            elif kind < 0.9:
                n = rnd.randint(1, 4)
                st, what = call(conn, "POST", "/api/v1/pharmacy/stocks", {"medicine_reference_id": medicine,
                    "batch_number": "MIX-%d" % n, "expiry_date": "2035-12-31", "quantity": 5, "unit_text": "tablet"}), "stock-in"
            else:
                st, what = call(conn, "POST", "/api/v1/pharmacy/stocks/adjust", {"stock_id": rnd.choice(lots),
                    "quantity": rnd.choice([-2, 3])}), "adjustment"
        except Exception as e:
            st, what = "error", type(e).__name__
            conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
        with lock:
            statuses[(what, st)] = statuses.get((what, st), 0) + 1

def saver():
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    i = 0
    while time.time() < end:
        i += 1
        t = time.time()
        st = call(conn, "POST", "/api/v1/emr/medical-records", {"visit_id": "00000000-0000-4000-8000-0000000000c2",
            "subjective": "keluhan %d" % i, "assessment": "stabil"})
        saves.append(((time.time() - t) * 1000, st))
        time.sleep(0.01)

# The saver runs in a process of its own, so that the load's client threads
# do not add to its figures.
if mode == "saver":
    saver()
    lat = sorted(l for l, _ in saves)
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
    print("medical-record saves: %d, non-2xx %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        len(lat), sum(1 for _, s in saves if s >= 300), q(0.5), q(0.99), lat[-1]))
else:
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads: t.start()
    for t in threads: t.join()
    for (what, st), n in sorted(statuses.items(), key=lambda x: str(x)):
        print("answers: %-10s %-5s %d" % (what, st, n))
PY
args=("$API_PORT" "$TOKEN" "$WORK/rx.txt" "$WORK/lots.txt" "$MEDICINE" "$CLIENTS" "$SECONDS_RUN")
python3 "$WORK/mixed.py" "${args[@]}" load >"$WORK/load.out" &
load_pid=$!
python3 "$WORK/mixed.py" "${args[@]}" saver
wait "$load_pid"
cat "$WORK/load.out"
retried="$(grep -c 'Database conflict, running the transaction again' /tmp/bench-api-$$.log || true)"
given_up="$(grep -c 'Database conflict not resolved' /tmp/bench-api-$$.log || true)"
read -r mismatched < <("${PSQL[@]}" -c "SELECT count(*) FROM medicine_stocks s WHERE s.quantity <>
            (SELECT sum(m.quantity) FROM stock_movements m WHERE m.stock_id = s.id)")
echo "conflicts run again: $retried; given up: $given_up"
echo "stock entries off their ledger: $mismatched"
