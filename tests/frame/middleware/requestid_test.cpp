/*
 * Checks that RequestID takes the caller's X-Request-ID or makes a UUID, and puts the same value
 * in the request context and the response header. The inner handler reads it through GetRequestID,
 * which shows that it is set before the handler runs.
 */
#include "frame/middleware/requestid.hpp"

#include <gtest/gtest.h>

#include "frame/middleware/auth.hpp"
#include "platform/uuid.hpp"

namespace {

using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::ResponseWriter;

TEST(RequestID, EchoesTheCallersValueAndStoresItInTheContext) {
  std::string seen;
  auto h = middleware::RequestID([&](ResponseWriter& w, Request& req) {
    seen = middleware::GetRequestID(req.Ctx());
    w.WriteHeader(204);
  });
  Request req;
  req.headers.Set("X-Request-ID", "caller-id 42");
  // The space in the value above is deliberate: the caller's text is passed on unchanged and need
  // not be a UUID.
  BufferedResponse res;
  h(res, req);
  EXPECT_EQ(seen, "caller-id 42");
  EXPECT_EQ(res.SentHeaders().Get("X-Request-ID"), "caller-id 42");
}

TEST(RequestID, GeneratesAVersion4UuidWhenAbsentOrEmpty) {
  // An empty header must be treated like a missing one, otherwise seen would be empty in the
  // second pass.
  for (bool empty_header : {false, true}) {
    std::string seen;
    auto h = middleware::RequestID([&](ResponseWriter&, Request& req) { seen = middleware::GetRequestID(req.Ctx()); });
    Request req;
    if (empty_header) req.headers.Set("X-Request-ID", "");
    BufferedResponse res;
    h(res, req);
    ASSERT_EQ(seen.size(), 36u);
    // In the 8-4-4-4-12 form index 14 is the first digit of the third group, which holds the
    // version.
    EXPECT_EQ(seen[14], '4');
    auto parsed = platform::Uuid::Parse(seen);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->String(), seen);  // lower case
    // Set before the handler ran, so an answer given by a later step carries it.
    EXPECT_EQ(res.Header().Get("X-Request-ID"), seen);
  }
}

TEST(RequestID, EachRequestGetsItsOwnIdentifier) {
  std::vector<std::string> ids;
  auto h =
      middleware::RequestID([&](ResponseWriter&, Request& req) { ids.push_back(middleware::GetRequestID(req.Ctx())); });
  for (int i = 0; i < 2; ++i) {
    Request req;
    BufferedResponse res;
    h(res, req);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
