#!/usr/bin/env python3
"""Reads a report file back with a real reader and prints it as JSON.

  read_export.py csv FILE   -> {"rows": [[field, ...], ...]}
  read_export.py xlsx FILE  -> {"sheets": [...], "rows": [[{"v": value, "t": type, "f": format}, ...], ...]}
"""
import csv
import json
import sys


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "csv":
        with open(path, newline="", encoding="utf-8") as f:
            print(json.dumps({"rows": list(csv.reader(f))}))
    elif kind == "xlsx":
        import openpyxl

        wb = openpyxl.load_workbook(path)
        ws = wb.worksheets[0]
        rows = []
        for row in ws.iter_rows():
            rows.append([{"v": c.value, "t": c.data_type, "f": c.number_format} for c in row])
        print(json.dumps({"sheets": wb.sheetnames, "rows": rows}))
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
