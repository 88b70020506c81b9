/*
 * Checks which answers are compressed and that the compressed bytes unpack to the original. Serve
 * runs a small handler behind the compression step with a chosen Accept-Encoding and content type,
 * and Inflate undoes the coding with zlib. The tests then compare body and headers, since
 * Content-Length, Content-Encoding and Vary must agree with what was sent. Separate cases cover
 * answers that already have an encoding, error answers and answers without a body.
 */
#include "frame/middleware/compress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "frame/response/response.hpp"

namespace {

using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::ResponseWriter;

// window_bits: 15 + 16 gzip, -15 raw deflate.
std::string Inflate(const std::string& in, int window_bits) {
  // Zeroed fields make zlib use its own allocators, and inflateInit2 reads them, so this must come
  // first.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  // zlib declares the input pointer as non-const; inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The bytes produced are the buffer size less what is left: with 96 of 4096 free, 4000 are
    // appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Input that is cut short or damaged ends the loop with another code and fails here, so a
  // partial body does not pass unnoticed.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// About 55 KB of repetitive text: it shrinks well, and unpacking it fills Inflate's buffer many
// times.
std::string BigJSON() {
  std::string s = "[";
  for (int i = 0; i < 2000; ++i)
    s += (i ? "," : "") + std::string("{\"name\":\"patient\",\"n\":") + std::to_string(i) + "}";
  return s + "]";
}

// An empty accept or type leaves that header out. The before callback runs after the headers are
// set and before the first byte, the last moment at which a handler can still change them.
BufferedResponse Serve(const std::string& accept, const std::string& type, const std::string& body,
                       const std::function<void(ResponseWriter&)>& before = {}) {
  auto h = middleware::Compress([&](ResponseWriter& w, Request&) {
    if (!type.empty()) w.Header().Set("Content-Type", type);
    // The length of the plain body, set on purpose: it must survive when nothing is compressed and
    // disappear when something is.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    if (before) before(w);
    // Written in pieces, as a streaming handler would.
    w.Write(body.substr(0, body.size() / 2));
    // Starts where the first half ended, so an odd length loses no byte.
    w.Write(body.substr(body.size() / 2));
  });
  Request req;
  if (!accept.empty()) req.headers.Set("Accept-Encoding", accept);
  BufferedResponse res;
  h(res, req);
  return res;
}

// When both codings are accepted gzip wins, whatever their order or weight: with gzip at 0.5 and
// deflate at 1 the answer is still gzip. A malformed weight counts as a refusal.
TEST(Compress, EncodingByAcceptEncodingAndContentType) {
  const std::string body = BigJSON();
  struct Case {
    std::string accept, type, want;  // want: the Content-Encoding, empty for none
  } cases[] = {
      {"gzip, deflate, br", "application/json", "gzip"},
      {"deflate, gzip", "application/json; charset=utf-8", "gzip"},
      {"deflate", "application/json", "deflate"},
      {"GZIP", "text/html", "gzip"},
      {"br", "application/json", ""},
      {"", "application/json", ""},
      {"gzip", "application/pdf", ""},
      {"gzip", "text/csv", ""},
      {"gzip", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ""},
      {"gzip", "", ""},
      {"gzip", "image/svg+xml", "gzip"},
      // q-values: zero refuses a coding, any other value accepts it.
      {"gzip;q=0", "application/json", ""},
      {"gzip; q=0.0, deflate", "application/json", "deflate"},
      {"gzip;q=0.5, deflate;q=1", "application/json", "gzip"},
      {"gzip;q=0, deflate;q=0", "application/json", ""},
      {"gzip;q=abc", "application/json", ""},
  };
  for (const auto& c : cases) {
    BufferedResponse res = Serve(c.accept, c.type, body);
    const auto& h = res.SentHeaders();
    EXPECT_EQ(h.Get("Content-Encoding"), c.want) << c.accept << " " << c.type;
    if (c.want.empty()) {
      // An answer left alone must keep its bytes and its length and gain no Vary.
      EXPECT_EQ(res.BodyRef(), body);
      EXPECT_EQ(h.Get("Content-Length"), std::to_string(body.size()));
      EXPECT_TRUE(h.Values("Vary").empty());
      continue;
    }
    // The handler's length describes the plain body and would be wrong for the shorter compressed
    // one.
    EXPECT_FALSE(h.Has("Content-Length"));
    EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{"Accept-Encoding"});
    EXPECT_LT(res.BodyRef().size(), body.size());
    // Here "deflate" means the raw format without a zlib header, hence the negative window bits.
    EXPECT_EQ(Inflate(res.BodyRef(), c.want == "gzip" ? 15 + 16 : -15), body);
    if (c.want == "gzip") {
      // Guards the two index reads below, which look for the gzip magic bytes.
      ASSERT_GE(res.BodyRef().size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(res.BodyRef()[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(res.BodyRef()[1]), 0x8b);
    }
  }
}

TEST(Compress, AlreadyEncodedResponsesPassUnchanged) {
  // Even "identity" counts as an encoding the handler has already chosen, so the body passes
  // through as it is.
  BufferedResponse res = Serve("gzip", "application/json", "opaque",
                               [](ResponseWriter& w) { w.Header().Set("Content-Encoding", "identity"); });
  EXPECT_EQ(res.SentHeaders().Get("Content-Encoding"), "identity");
  EXPECT_EQ(res.BodyRef(), "opaque");
}

TEST(Compress, EnvelopeAnswerIsCompressedWithItsStatus) {
  auto h = middleware::Compress([](ResponseWriter& w, Request&) { response::NotFound(w, "Patient not found"); });
  Request req;
  req.headers.Set("Accept-Encoding", "gzip");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 404);
  EXPECT_EQ(res.SentHeaders().Get("Content-Encoding"), "gzip");
  // 31 is 15 + 16, the gzip form. The 404 above was kept although the body was rewritten.
  EXPECT_EQ(Inflate(res.BodyRef(), 31), "{\"success\":false,\"message\":\"Patient not found\"}\n");
}

// An empty gzip stream still has a header and a trailer, so closing the compressor on a 204 would
// send bytes where no body is allowed. The JSON type makes the answer otherwise eligible.
TEST(Compress, NoContentStaysEmpty) {
  auto h = middleware::Compress([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(204);
  });
  Request req;
  req.headers.Set("Accept-Encoding", "gzip");
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(res.Status(), 204);
  EXPECT_TRUE(res.BodyRef().empty());
}

}  // namespace
