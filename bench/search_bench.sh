#!/usr/bin/env bash
# The patient search at a large centre's size: 1,000,000 patients of the
# centre (bench_load_scale; SCALE_TEMPLATE=<database> copies a loaded one
# instead), then p50, p95 and p99 (ms) and the answers that were no success:
#   - /patients?page=5000&search=a on one and on 64 connections,
#   - the quick search over the 200 fragments of search_paths.txt on one and
#     on 64 connections,
#   - the list's search with those fragments on its first page and page 5000,
#   - every letter and 40 pairs of letters as the list's search, first page
#     and page 5000,
#   - short fragments that are not letters, numbers most patients share, and
#     lists with a gender or insurance filter, first page and page 5000, each
#     once on its first use (counted afresh) and then repeatedly.
# Targets: the list p95 < 200 ms for any fragment and page; the quick search
# p95 < 20 ms and p99 < 100 ms on 64 connections. BENCH_SECONDS: length of
# each measured run (default 10); JOBS=N bounds the build.
source "$(dirname "$0")/lib.sh"
SCALE_DIR="${SCALE_DIR:-$ROOT/../shared/bench}"
if [ ! -f "$SCALE_DIR/search_paths.txt" ]; then SCALE_DIR="$ROOT/../../shared/bench"; fi
SECS="${BENCH_SECONDS:-10}"
bench_start_with_work
SCALE_DIR="$SCALE_DIR" bench_load_scale
TOKEN="$(bench_token '["*"]' "$CENTRE" "$USER_ID")"
bench_settings

lat() { bench_lat "$@"; }
row() { printf '%-52s p50 %8s ms  p95 %8s ms  p99 %8s ms  failed %6s of %s\n' "$1" $2; }

QUICK="$SCALE_DIR/search_paths.txt"
sed 's|/patients/search?q=|/patients?search=|' "$QUICK" >"$WORK/list1.txt"
sed 's|/patients/search?q=|/patients?page=5000\&search=|' "$QUICK" >"$WORK/list5000.txt"
python3 - "$WORK" <<'PY'
import string, sys
pairs = ["an", "ar", "ri", "in", "ng", "su", "ah", "ti", "ma", "ra", "wa", "ya", "di", "ni", "ha", "ka", "sa", "ta",
         "la", "pa", "er", "at", "us", "um", "ut", "ok", "ed", "dr", "oo", "qu", "zz", "xy", "aa", "jo", "yu", "ua",
         "io", "eo", "mb", "nt"]
frags = list(string.ascii_lowercase) + pairs
for page, name in ((1, "short1"), (5000, "short5000")):
    with open(f"{sys.argv[1]}/{name}.txt", "w") as f:
        for x in frags:
            f.write(f"/api/v1/patients?page={page}&search={x}\n")
# Not letters: short fragments, numbers every patient shares (the region of
# the NIK, the network of the phone, the insurer's prefix, the record's), and
# filtered lists.
others = {
    "other": ["search=0", "search=08", "search=%20", "search=-", "search=00", "search=1", "search=9"],
    "shared": ["search=327", "search=3273", "search=32730", "search=0002", "search=rms0", "search=081"],
    "filtered": ["gender=female", "insurance=bpjs", "search=a&gender=female", "search=siti&gender=male",
                 "search=08&insurance=bpjs", "search=sari&insurance=none"],
}
for name, queries in others.items():
    for page in (1, 5000):
        with open(f"{sys.argv[1]}/{name}{page}.txt", "w") as f:
            for q in queries:
                f.write(f"/api/v1/patients?page={page}&{q}\n")
PY

# The first use of each such list counts it afresh: each path once, timed
# alone; prints the mean and the largest.
first_use() {
  local line
  while read -r line; do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$API_PORT$line"
  done <"$1" | awk -v what="$2" '{ t = $1 * 1000; s += t; if (t > m) m = t; n++ }
    END { printf "%-52s mean %8.1f ms  max %8.1f ms  (%d paths)\n", what, s / n, m, n }'
}
for name in other shared filtered; do
  first_use "$WORK/${name}1.txt" "first use: /patients?<$name>, page 1"
  first_use "$WORK/${name}5000.txt" "first use: /patients?page=5000&<$name>"
done

# Warm: every path once, then a short run at 64 connections.
for f in "$QUICK" "$WORK/list1.txt" "$WORK/list5000.txt" "$WORK/short1.txt" "$WORK/short5000.txt" \
  "$WORK"/other*.txt "$WORK"/shared*.txt "$WORK"/filtered*.txt; do
  PATHS_FILE="$f" TOKEN="$TOKEN" BENCH_SECONDS=3 python3 "$ROOT/bench/sequential.py" "http://127.0.0.1:$API_PORT" \
    >/dev/null
done
PATHS_FILE="$QUICK" TOKEN="$TOKEN" wrk -t4 -c64 -d3s -s "$ROOT/bench/scale.lua" "http://127.0.0.1:$API_PORT" >/dev/null

row "/patients?page=5000&search=a, 1 connection" "$(lat 1 "" "/api/v1/patients?page=5000&search=a")"
row "/patients?page=5000&search=a, 64 connections" "$(lat 64 "" "/api/v1/patients?page=5000&search=a")"
row "quick search, 1 connection" "$(lat 1 "$QUICK")"
row "quick search, 64 connections" "$(lat 64 "$QUICK")"
row "/patients?search=<fragment>, 1 connection" "$(lat 1 "$WORK/list1.txt")"
row "/patients?page=5000&search=<fragment>, 1 conn" "$(lat 1 "$WORK/list5000.txt")"
row "/patients?search=<1-2 letters>, 1 connection" "$(lat 1 "$WORK/short1.txt")"
row "/patients?page=5000&search=<1-2 letters>, 1 conn" "$(lat 1 "$WORK/short5000.txt")"
for name in other shared filtered; do
  row "/patients?<$name>, page 1, 1 conn" "$(lat 1 "$WORK/${name}1.txt")"
  row "/patients?page=5000&<$name>, 1 conn" "$(lat 1 "$WORK/${name}5000.txt")"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
