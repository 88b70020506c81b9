// ParseRequest: the listener's request parsing over a byte buffer.
#include <gtest/gtest.h>

#include "platform/http/parse.hpp"

using platform::http::ParseRequest;
using platform::http::Request;

namespace {

TEST(ParseRequest, FillsTheRequest) {
  Request r;
  // 0 means the request was accepted; otherwise the result is the HTTP status to refuse it with.
  // The last argument limits the body in bytes.
  ASSERT_EQ(ParseRequest("POST /api/v1/a%20b/?q=1&x=%41 HTTP/1.1\r\nHost: t\r\nX-One:  padded \r\n"
                         "Content-Length: 5\r\n\r\nhello",
                         r, 1024),
            0);
  EXPECT_EQ(r.method, "POST");
  // The target keeps its escapes, while path has %20 decoded to a space. The query is likewise
  // kept raw, and Query() decodes it: %41 becomes A.
  EXPECT_EQ(r.target, "/api/v1/a%20b/?q=1&x=%41");
  EXPECT_EQ(r.path, "/api/v1/a b/");
  EXPECT_EQ(r.route_path, "/api/v1/a b/");
  EXPECT_EQ(r.raw_query, "q=1&x=%41");
  EXPECT_EQ(r.Query("x"), "A");
  EXPECT_EQ(r.Header("x-one"), "padded");
  EXPECT_EQ(r.Body(), "hello");

  Request c;
  // Chunks of 3 and 2 bytes join to the 5 bytes "abcde", and the extension after the semicolon is
  // skipped. The request that follows in the buffer is neither an error nor part of the body.
  ASSERT_EQ(ParseRequest("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n",
                         c, 1024),
            0);
  EXPECT_EQ(c.Body(), "abcde");
  // Trailer fields are read past but not merged into the headers.
  EXPECT_FALSE(c.headers.Has("X-Trailer"));
}

TEST(ParseRequest, RefusesWithTheListenersStatus) {
  // Kept in 16 bits, a length of 70,000 would wrap to 4,464 and slip under the 16 KiB limit on a
  // field.
  const std::string big(70000, 'v');
  struct Case {
    const char* what;
    std::string raw;
    size_t limit;
    int status;
  };
  // 400 stands for malformed or incomplete input, 431 for a header or trailer field that is too
  // large, 413 for a body over the limit. A declared length of 1025 is refused from the header
  // alone, before the missing body could count as incomplete. In the chunked case, hex 400 is 1024
  // bytes and just fits; the next chunk's single byte makes 1025.
  std::vector<Case> cases = {
      {"incomplete head", "GET / HTTP/1.1\r\nHost: t\r\n", 1024, 400},
      {"incomplete body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc", 1024, 400},
      {"not a request", "HTTP/1.1 200 OK\r\n\r\n", 1024, 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 1024, 400},
      {"NUL in the path", "DELETE /settings/c%00x/k HTTP/1.1\r\nHost: t\r\n\r\n", 1024, 400},
      {"NUL in a query value", "GET /patients?search=a%00b HTTP/1.1\r\nHost: t\r\n\r\n", 1024, 400},
      {"target not a path", "GET http://x/ HTTP/1.1\r\nHost: t\r\n\r\n", 1024, 400},
      {"gzip transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 1024, 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 1024,
       400},
      {"length and coding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1024, 400},
      {"coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1024, 400},
      {"field value of 70,000 bytes", "GET / HTTP/1.1\r\nHost: t\r\nX: " + big + "\r\n\r\n", 1024, 431},
      {"field name of 70,000 bytes", "GET / HTTP/1.1\r\nHost: t\r\n" + big + ": v\r\n\r\n", 1024, 431},
      {"field over 16 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(17 * 1024, 'v') + "\r\n\r\n", 1024, 431},
      {"trailer of 70,000 bytes",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + big + "\r\n\r\n", 1024, 431},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n", 1024, 413},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       1024, 413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh Request for each case, so nothing parsed earlier can affect the result.
    Request r;
    EXPECT_EQ(ParseRequest(tc.raw, r, tc.limit), tc.status);
  }
}

}  // namespace

// RFC 9112 3.2: an HTTP/1.1 request names exactly one valid host; HTTP/1.0
// may name none, but never two or an invalid one.
TEST(ParseRequest, RefusesRequestsWithoutExactlyOneValidHost) {
  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  // Two Host fields are refused even when their values are equal. One in the trailer does not
  // count either way: it cannot supply the missing host (400), nor does it make a second one (0).
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.1 with two", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"an invalid one", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"HTTP/1.0 with two", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 with an invalid one", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", 400},
      {"HTTP/1.1 with one", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"a Host in the trailer only", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: a\r\n\r\n", 400},
      {"a second Host in the trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: b\r\n\r\n", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Request r;
    // The bodies here are empty, so the limit of 1024 plays no part and the Host rule decides the
    // status.
    EXPECT_EQ(ParseRequest(tc.raw, r, 1024), tc.status);
  }
}
