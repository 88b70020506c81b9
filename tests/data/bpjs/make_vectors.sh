#!/usr/bin/env bash
# Writes the known-answer vectors of the insurer client's decoding from
# independent implementations: lzstring_vectors.json by the npm package
# lz-string (scripts/setup installs it), aes_vectors.json by Python's
# cryptography (Debian python3-cryptography). The tests only read the files.
set -euo pipefail
cd "$(dirname "$0")"
root="$(cd ../../.. && pwd)"
NODE_PATH="$root/node_modules" node lzstring.js >lzstring_vectors.json
/usr/bin/python3 aes.py >aes_vectors.json
echo "vectors written"
