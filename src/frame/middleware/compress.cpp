/*
 * Compresses response bodies on their way out when the client accepts it and the content type is
 * listed. Compress wraps the response writer for each request, and the wrapper decides once, at
 * the first status or body write, so a handler must have set its headers by then. From there the
 * body either passes straight through or runs through zlib into the inner writer. Close must
 * follow the last write, as it emits what zlib still holds.
 */
#include "frame/middleware/compress.hpp"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace middleware {

namespace {

using platform::http::ResponseWriter;

constexpr int kLevel = 5;

// Compared exactly and with case once the parameters are cut off; a type not listed passes through
// unchanged.
constexpr std::array<std::string_view, 10> kCompressibleTypes{
    "text/html",
    "text/css",
    "text/plain",
    "text/javascript",
    "application/javascript",
    "application/x-javascript",
    "application/json",
    "application/atom+xml",
    "application/rss+xml",
    "image/svg+xml",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The q-value of one Accept-Encoding entry ("gzip;q=0.5"): 1 when absent,
// 0 when unreadable or zero (the client refuses that coding).
double QValue(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = params.substr(0, semi);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    // SelectEncoding has lowered the text already, so "Q=" is found too.
    if (p.size() >= 2 && p[0] == 'q' && p[1] == '=') {
      std::string v(p.substr(2));
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // strtod must consume the whole value, so "0.5x" counts as 0. The empty text needs its own
      // test because there the end pointer matches trivially, and !(q > 0) also catches NaN.
      if (v.empty() || end != v.c_str() + v.size() || !(q > 0)) return 0;
      return q;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

// The first encoding we offer that a listed entry of Accept-Encoding
// mentions with a q-value above zero: gzip before deflate.
std::string_view SelectEncoding(std::string_view accept) {
  std::string lower = Lower(accept);
  std::string_view list = lower;
  // The outer loop runs over our own names, so our order beats the client's weights: "deflate,
  // gzip;q=0.1" gives gzip, while "gzip;q=0, deflate" gives deflate. The view returned points at a
  // literal, not into the local lowered text, so the writer can keep it.
  for (std::string_view name : {std::string_view("gzip"), std::string_view("deflate")}) {
    std::string_view rest = list;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      size_t semi = item.find(';');
      std::string_view coding = item.substr(0, semi);
      if (coding.find(name) != std::string_view::npos &&
          QValue(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1)) > 0)
        return name;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

// Keeps a reference to the inner writer, which must outlive it. The stream is opened only in
// Decide and released in the destructor.
class CompressWriter final : public ResponseWriter {
 public:
  CompressWriter(ResponseWriter& inner, std::string_view encoding) : inner_(inner), encoding_(encoding) {}
  ~CompressWriter() override {
    if (stream_open_) deflateEnd(&zs_);
  }
  // zlib's internal state points back at its z_stream, so a copy would be unusable and would be
  // freed twice.
  CompressWriter(const CompressWriter&) = delete;
  CompressWriter& operator=(const CompressWriter&) = delete;

  platform::http::Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    if (wrote_header_) {
      inner_.WriteHeader(status);
      return;
    }
    wrote_header_ = true;
    status_ = status;
    // Must come before the inner writer gets the status, because it changes the headers.
    Decide();
    inner_.WriteHeader(status);
  }

  size_t Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (!compressing_) return inner_.Write(data);
    // Returning before wrote_body_ is set lets an empty write on a 204 or 304 still count as no
    // body.
    if (data.empty()) return 0;
    wrote_body_ = true;
    if (!Deflate(data, Z_NO_FLUSH)) return 0;
    // Reports the caller's bytes, not the compressed ones, some of which zlib may hold back until
    // a later write or Close.
    return data.size();
  }
  size_t WriteOwned(std::string&& data) override {
    if (!wrote_header_) WriteHeader(200);
    if (!compressing_) return inner_.WriteOwned(std::move(data));
    return Write(data);
  }

  // Ends the compressed stream.
  void Close() {
    if (!compressing_ || closed_) return;
    closed_ = true;
    // A status without a body stays without one.
    if (!wrote_body_ && (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200))) return;
    Deflate({}, Z_FINISH);
  }

 private:
  void Decide() {
    auto& h = inner_.Header();
    // A body the handler has already encoded must not be encoded again.
    if (encoding_.empty() || !h.Get("Content-Encoding").empty()) return;
    std::string type = h.Get("Content-Type");
    if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    bool listed = false;
    for (auto t : kCompressibleTypes)
      if (type == t) listed = true;
    if (!listed) return;
    // gzip wraps the stream in its header and trailer; deflate is the raw stream.
    int window_bits = encoding_ == "gzip" ? 15 + 16 : -15;
    // If zlib cannot start, the headers are still untouched and the body goes out uncompressed.
    if (deflateInit2(&zs_, kLevel, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    stream_open_ = true;
    compressing_ = true;
    h.Set("Content-Encoding", std::string(encoding_));
    h.Add("Vary", "Accept-Encoding");
    // The length counted uncompressed bytes, and the compressed size is not known until Close.
    h.Del("Content-Length");
  }

  bool Deflate(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    unsigned char out[16384];
    // A full buffer means more output may be waiting; spare room means the input is used up. 40000
    // bytes of output leave in pieces of 16384, 16384 and 7232.
    do {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      int rc = deflate(&zs_, flush);
      // Z_BUF_ERROR is not a failure here: it comes when the previous round filled the buffer
      // exactly and nothing is left.
      if (rc == Z_STREAM_ERROR) return false;
      size_t have = sizeof out - zs_.avail_out;
      if (have > 0) inner_.Write(std::string_view(reinterpret_cast<char*>(out), have));
    } while (zs_.avail_out == 0);
    return true;
  }

  ResponseWriter& inner_;
  std::string_view encoding_;
  z_stream zs_{};
  bool stream_open_ = false;
  bool wrote_header_ = false;
  bool compressing_ = false;
  bool wrote_body_ = false;
  bool closed_ = false;
  int status_ = 0;
};

}  // namespace

platform::http::Handler Compress(platform::http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, platform::http::Request& req) {
    CompressWriter cw(w, SelectEncoding(req.Header("Accept-Encoding")));
    try {
      next(cw, req);
    } catch (...) {
      // Ends the stream so that the bytes already sent can be decoded, then lets the exception go
      // on. If nothing was written yet, Close does nothing.
      cw.Close();
      throw;
    }
    cw.Close();
  };
}

}  // namespace middleware
