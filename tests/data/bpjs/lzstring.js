// Known answers of the reference LZ-string package (npm lz-string, pinned in
// package.json): each text of texts.json compressed in the URI-component form.
// Prints {"name": {"compressed": ..., "utf8_hex": ...}} on stdout: utf8_hex
// is the text as UTF-8 (a lone surrogate as U+FFFD), the decompressor's
// expected result.
const fs = require("fs");
const path = require("path");
const LZString = require("lz-string");

const texts = JSON.parse(fs.readFileSync(path.join(__dirname, "texts.json"), "utf8"));
// A longer text, so that the dictionary widens its codes many times.
let big = "[";
for (let i = 0; i < 400; i++) big += (i ? "," : "") + JSON.stringify({ no: i, nama: "Pasien ke-" + i, poli: "Umum " + (i % 7) });
texts["long"] = big + "]";

const out = {};
for (const [name, text] of Object.entries(texts)) {
  const compressed = LZString.compressToEncodedURIComponent(text);
  if (LZString.decompressFromEncodedURIComponent(compressed) !== text) throw new Error("round trip failed: " + name);
  out[name] = { compressed, utf8_hex: Buffer.from(text, "utf8").toString("hex") };
}
process.stdout.write(JSON.stringify(out, null, 1) + "\n");
