"""Known answers of AES-256-CBC from the `cryptography` package (Debian
python3-cryptography): the insurer's payload encryption and the lenient
unpadding. Reads lzstring_vectors.json, prints the vectors on stdout."""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encrypt_raw(key: bytes, iv: bytes, data: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def encrypt_padded(key: bytes, iv: bytes, data: bytes) -> bytes:
    p = padding.PKCS7(128).padder()
    return encrypt_raw(key, iv, p.update(data) + p.finalize())


here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "lzstring_vectors.json"), encoding="utf-8") as f:
    lz = json.load(f)

# The payloads as the insurer sends them: key = SHA-256(cons id + secret +
# timestamp), iv = its first 16 bytes, PKCS#7 padding, standard base64.
payloads = []
for i, (name, v) in enumerate(sorted(lz.items())):
    key_text = "1234%d" % i + "s3cr3tK3y" + str(1700000000 + i)
    digest = hashlib.sha256(key_text.encode()).digest()
    ct = encrypt_padded(digest, digest[:16], v["compressed"].encode("ascii"))
    payloads.append({"name": name, "key_decrypt": key_text, "response": base64.b64encode(ct).decode(), "utf8_hex": v["utf8_hex"]})

# Raw blocks for the unpadding rule: the key and iv given as they are.
key = bytes(range(32))
iv = bytes(range(100, 116))
blocks = []
for name, plain, want in [
    ("last byte 3 drops three bytes whatever they hold", b"ABCDEFGHIJKLM\x09\x08\x03", b"ABCDEFGHIJKLM"),
    ("last byte 0 keeps every byte", b"ABCDEFGHIJKLMNO\x00", b"ABCDEFGHIJKLMNO\x00"),
    ("last byte 17 keeps every byte", b"ABCDEFGHIJKLMNO\x11", b"ABCDEFGHIJKLMNO\x11"),
    ("last byte 16 drops the whole block", b"0123456789abcdef" + b"\x10" * 16, b"0123456789abcdef"),
    ("PKCS#7 of Indonesian text", None, "Selamat pagi, Bu Dokter".encode()),
]:
    if plain is None:
        ct = encrypt_padded(key, iv, want)
    else:
        ct = encrypt_raw(key, iv, plain)
    blocks.append({"name": name, "key_hex": key.hex(), "iv_hex": iv.hex(), "ciphertext_hex": ct.hex(), "plain_hex": want.hex()})

# A short key is replaced by its SHA-256 digest.
short = b"kunci-pendek"
ct = encrypt_padded(hashlib.sha256(short).digest(), iv, b"short key")
blocks.append({"name": "short key hashed", "key_hex": short.hex(), "iv_hex": iv.hex(), "ciphertext_hex": ct.hex(), "plain_hex": b"short key".hex()})

json.dump({"payloads": payloads, "blocks": blocks}, sys.stdout, indent=1)
sys.stdout.write("\n")
