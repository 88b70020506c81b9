/*
 * Sends in-memory requests through the access-log middleware and checks the JSON lines it leaves
 * behind. The fixture redirects the log into a string; a test wraps a small handler, calls it with
 * a BufferedResponse and parses the string back with Lines. That string collects everything a test
 * sends, so a looping test either clears it between cases or checks the gathered lines by index at
 * the end.
 */
#include "frame/middleware/logger.hpp"

#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "frame/middleware/requestid.hpp"
#include "platform/log/log.hpp"

namespace {

using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::ResponseWriter;

using testsupport::Lines;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::Setup(false);
    // The logger gets the address of sink, so sink has to stay alive for as long as the capture is
    // on.
    platform::log::CaptureForTesting(&sink);
  }
  // Drops the pointer before the fixture, and sink with it, is destroyed; otherwise later log
  // lines would go to a dead string.
  void TearDown() override { platform::log::CaptureForTesting(nullptr); }
  std::string sink;
};

TEST_F(LoggerTest, OneLinePerRequestWithLevelByStatus) {
  struct Case {
    int status;  // 0: the handler writes nothing
    const char* level;
  } cases[] = {{200, "info"}, {204, "info"},  {399, "info"},  {400, "warn"}, {429, "warn"},
               {499, "warn"}, {500, "error"}, {504, "error"}, {0, "info"}};
  for (const auto& c : cases) {
    sink.clear();
    // RequestID sits outside the logger because the logger reports the identifier it has set. The
    // skip path matches none of the requests here, so each case must log.
    auto h = middleware::RequestID(middleware::LoggerWithSkipPaths({"/health/live"})([&](ResponseWriter& w, Request&) {
      if (c.status) w.WriteHeader(c.status);
    }));
    Request req;
    req.method = "POST";
    // path and route_path differ by the trailing slash, so the check on the logged path shows
    // which of the two is used.
    req.path = "/api/v1/things/";
    req.route_path = "/api/v1/things";
    req.headers.Set("X-Request-ID", "abc-123");
    BufferedResponse res;
    h(res, req);
    auto lines = Lines(sink);
    ASSERT_EQ(lines.size(), 1u) << c.status;
    const auto& l = lines[0];
    EXPECT_EQ(l.at("level"), c.level) << c.status;
    EXPECT_EQ(l.at("message"), "HTTP Request");
    EXPECT_EQ(l.at("method"), "POST");
    EXPECT_EQ(l.at("path"), "/api/v1/things/");  // as received
    EXPECT_EQ(l.at("status").as_int64(), c.status);
    EXPECT_TRUE(l.at("duration").is_number());
    EXPECT_EQ(l.at("request_id"), "abc-123");
    // A boost::json::object iterates in insertion order, so comparing the key list pins the order
    // of the fields and not just their presence.
    std::vector<std::string> keys;
    for (const auto& kv : l) keys.emplace_back(kv.key());
    std::vector<std::string> want{"level",      "method", "path",   "status", "duration",
                                  "request_id", "time",   "caller", "message"};
    EXPECT_EQ(keys, want);
  }
}

TEST_F(LoggerTest, StatusOfABodyWithoutExplicitHeaderIs200) {
  auto h = middleware::LoggerWithSkipPaths({})([](ResponseWriter& w, Request&) { w.Write("hi"); });
  Request req;
  req.method = "GET";
  req.path = "/x";
  BufferedResponse res;
  h(res, req);
  auto lines = Lines(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("status").as_int64(), 200);
  // No RequestID wraps this handler: the field is still written, with an empty value.
  EXPECT_EQ(lines[0].at("request_id"), "");
}

TEST_F(LoggerTest, SkipPathsMatchExactly) {
  int calls = 0;
  auto h = middleware::LoggerWithSkipPaths({"/health/live", "/health/ready"})(
      [&](ResponseWriter& w, Request&) { ++calls, w.WriteHeader(200); });
  for (const char* path : {"/health/live", "/health/ready", "/health", "/health/live/"}) {
    Request req;
    req.method = "GET";
    req.path = path;
    BufferedResponse res;
    h(res, req);
  }
  EXPECT_EQ(calls, 4);
  auto lines = Lines(sink);
  // Of the four requests the two listed paths stay silent, while the shorter /health and the
  // variant with a trailing slash are logged. The count of 4 calls shows that skipping affects the
  // log and not the handler.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("path"), "/health");
  EXPECT_EQ(lines[1].at("path"), "/health/live/");
}

TEST_F(LoggerTest, NoLineWhenTheHandlerThrows) {
  auto h = middleware::LoggerWithSkipPaths({})([](ResponseWriter&, Request&) { throw std::runtime_error("x"); });
  Request req;
  req.path = "/x";
  BufferedResponse res;
  EXPECT_THROW(h(res, req), std::runtime_error);
  EXPECT_TRUE(sink.empty());
}

// The insurer's member lookups carry a NIK or card number in their path: the
// line names the parameter instead; other paths are shown as they are.
TEST_F(LoggerTest, PathsThatNameAPersonAreShownByTheirParameter) {
  middleware::SetPersonalTails(
      {{"/api/v1/bpjs/pcare/peserta/", "{keyword}"}, {"/api/v1/bpjs/pcare/kunjungan/riwayat/", "{nomorKartu}"}});
  struct Case {
    const char* path;
    const char* logged;
  } cases[] = {
      {"/api/v1/bpjs/pcare/peserta/3271998877665544", "/api/v1/bpjs/pcare/peserta/{keyword}"},
      {"/api/v1/bpjs/pcare/peserta/nik/3271998877665544", "/api/v1/bpjs/pcare/peserta/{keyword}"},
      {"/api/v1/bpjs/pcare/peserta/0001447788990/", "/api/v1/bpjs/pcare/peserta/{keyword}"},
      {"/api/v1/bpjs/pcare/kunjungan/riwayat/0001447788990", "/api/v1/bpjs/pcare/kunjungan/riwayat/{nomorKartu}"},
      {"/api/v1/bpjs/pcare/peserta", "/api/v1/bpjs/pcare/peserta"},
      {"/api/v1/bpjs/pcare/peserta/", "/api/v1/bpjs/pcare/peserta/"},
      {"/api/v1/bpjs/pcare/diagnosa/A09/0/10", "/api/v1/bpjs/pcare/diagnosa/A09/0/10"},
      {"/api/v1/patients/5e4042b3-5793-4e75-af8d-22628de01c32",
       "/api/v1/patients/5e4042b3-5793-4e75-af8d-22628de01c32"},
  };
  auto h = middleware::LoggerWithSkipPaths({})([](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    BufferedResponse res;
    h(res, req);
    // LoggedPath is also asked directly, so the function and the written line are held to the same
    // text.
    EXPECT_EQ(middleware::LoggedPath(c.path), c.logged);
  }
  auto lines = Lines(sink);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].at("path"), cases[i].logged) << cases[i].path;
}

}  // namespace
