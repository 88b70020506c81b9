#!/usr/bin/env bash
# Every figure of a large centre's size in one run, for one build of the
# server or several side by side: the dashboard and the reports
# (dashboard_report_bench.sh), the import (import_bench.sh), the patient
# search (search_bench.sh) and the patient read's tail beside the Node.js
# peer (patient_tail_bench.sh), each on its own copy of one database of
# 1,000,000 patients, 5,000,000 audit entries, 2,000,000 visits with their
# records and 2,500,000 diagnoses, and 1,000 deleted patients.
#
# BUILDS="before=/path/to/api after=build/release/api": the builds, each
# script run for each of them in turn, back to back (default: this tree's
# Release build alone). SCALE_TEMPLATE=<database>: a database loaded so
# before; otherwise one is loaded first (several minutes) and dropped at the
# end, unless KEEP_TEMPLATE=1 keeps it (its name is printed). BENCHES picks
# scripts ("dashboard_report import search patient_tail" by default).
source "$(dirname "$0")/lib.sh"
SCALE_DIR="${SCALE_DIR:-$ROOT/../shared/bench}"
BUILDS="${BUILDS:-this=$ROOT/build/release/api}"
BENCHES="${BENCHES:-dashboard_report import search patient_tail}"
bench_build

if [ -z "${SCALE_TEMPLATE:-}" ]; then
  for f in load_scale.sql load_visits.sql; do
    [ -f "$SCALE_DIR/$f" ] || {
      echo "size_bench: no $SCALE_DIR/$f" >&2
      exit 1
    }
  done
  # The template's schema comes from this tree's server (its migrations);
  # then the data (bench_load_history).
  bench_start_api
  kill -TERM "$API_PID" && wait "$API_PID" || true
  TEMPLATE="$BENCH_DB"
  [ "${KEEP_TEMPLATE:-0}" = 1 ] || trap 'dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists "$TEMPLATE"' EXIT
  SCALE_DIR="$SCALE_DIR" bench_load_history "$TEMPLATE" 1000
else
  TEMPLATE="$SCALE_TEMPLATE"
fi

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB; template $TEMPLATE"
for bench in $BENCHES; do
  for build in $BUILDS; do
    echo
    echo "== $bench: ${build%%=*} (${build#*=})"
    SCALE_TEMPLATE="$TEMPLATE" SCALE_DIR="$SCALE_DIR" API_BIN="${build#*=}" bash "$ROOT/bench/${bench}_bench.sh" ||
      echo "size_bench: $bench failed for ${build%%=*}"
  done
done
