// The referral webhooks and their receive log, over real HTTP against the
// whole server and PostgreSQL; the stored rows are compared byte for byte.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/api.hpp"
#include "support/not_utf8.hpp"
#include "support/raw_http.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Str;

// Lowercase digits match what PostgreSQL's encode(..., 'hex') prints, so a body run through here
// compares directly with the stored column. The loop reads unsigned char because a negative char
// would index outside kHex; the byte 0xff gives 15 and 15, so "ff".
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// The stored row of a log id, its columns as text ("<null>" for NULL).
std::vector<std::string> Row(const testsupport::TestServer& srv, const std::string& id) {
  // The order of the columns is a contract with the tests, which index the result: 1 is
  // webhook_type, 2 source_url, 4 the headers, 5 the raw payload in hex, 6 parsed_data. A column
  // added anywhere but at the end shifts these, and any added column breaks the size checks
  // against 10.
  auto row = srv.DB()->Pool->QueryRow(
      *platform::Context::Background(),
      "SELECT puskesmas_id::text, webhook_type, source_url, http_method, headers_received::text, "
      "encode(raw_payload, 'hex'), parsed_data::text, processed::text, processing_result::text, error_message "
      "FROM webhook_receive_logs WHERE id = $1::uuid",
      id);
  // A failed query or a missing row is recorded here but doesn't stop the test. The caller then
  // gets an empty vector, so tests assert the size before they index.
  EXPECT_TRUE(row && *row) << (row ? "no row " + id : row.error().Text());
  std::vector<std::string> out;
  if (!row || !*row) return out;
  for (int i = 0; i < (*row)->ColumnCount(); ++i)
    out.push_back((*row)->IsNull(i) ? "<null>" : std::string((*row)->Text(i)));
  return out;
}

// Gives -1 when the query fails, a value no real count can have.
int64_t Count(const testsupport::TestServer& srv) {
  auto row = srv.DB()->Pool->QueryRow(*platform::Context::Background(), "SELECT COUNT(*) FROM webhook_receive_logs");
  return row && *row ? (*row)->Get<int64_t>(0) : -1;
}

// Sends the request's exact bytes; the answer.
testsupport::RawResponse SendRaw(int port, const std::string& path, const std::vector<std::string>& headers,
                                 const std::string& body) {
  // Headers go out in the given order and spelling, duplicates included. Content-Length is worked
  // out from the body, so callers must not pass their own.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  testsupport::RawConn conn(port);
  EXPECT_TRUE(conn.Send(req));
  return conn.Read();
}

class WebhookTest : public testsupport::ServerTest {
 protected:
  // Googletest calls this once before the suite's first test, not before each one. Tests that
  // count rows compare with a count taken beforehand, so they don't need an empty table.
  static void SetUpTestSuite() { StartServer(); }  // 127.0.0.1 is a trusted proxy
};

TEST_F(WebhookTest, StoresTheCallByteForByteWithoutAToken) {
  // The repeated key, the number forms, the markup characters and the trailing space would each be
  // lost or changed by parsing and writing the JSON again, so they tell the raw copy from the
  // parsed one.
  const std::string body = R"({"b":1.50,"a":{"d":"<x&y>","c":[1e2,true,null]},"b":"last"} )";
  auto res = SendRaw(srv->Port(), "/api/v1/webhooks/referral-in",
                     {"Content-Type: application/json", "X-Custom: first", "x-custom: second",
                      "Authorization: Bearer secret", "Cookie: s=1", "Proxy-Authorization: Basic eA==", "X-Api-Key: k",
                      "Set-Cookie: t=2", "X-Forwarded-For: 10.0.0.7, 10.0.0.8", "x-empty:"},
                     body);
  ASSERT_EQ(res.status, 202) << res.body;
  auto ack = json::parse(res.body).as_object();
  const std::string id = Str(ack, "log_id");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(res.body,
            "{\"log_id\":\"" + id + "\",\"message\":\"Webhook received\",\"processed\":false,\"success\":true}\n");

  const std::vector<std::string> want = {
      "<null>",
      "referral_in",
      "10.0.0.7, 10.0.0.8",
      "POST",
      R"({"Connection":"close","Content-Length":")" + std::to_string(body.size()) +
          R"(","Content-Type":"application/json","X-Custom":"first","X-Empty":"","X-Forwarded-For":"10.0.0.7, 10.0.0.8"})",
      Hex(body),
      R"({"a":{"c":[100,true,null],"d":"\u003cx\u0026y\u003e"},"b":"last"})",
      "false",
      "<null>",
      "<null>",
  };
  EXPECT_EQ(Row(*srv, id), want);
}

TEST_F(WebhookTest, BodiesThatAreNoObjectAreKeptRawOnly) {
  struct Case {
    std::string path, body, type, parsed;
  };
  // A JSON null body is stored as the JSON text "null", while other non-objects leave the column
  // NULL, shown as "<null>". The last body needs its explicit length: 7 characters of JSON, a NUL
  // and 0xff make 9, and without it the string would end at the NUL.
  const std::vector<Case> cases = {
      {"/api/v1/webhooks/referral-out", "plain text", "referral_out", "<null>"},
      {"/api/v1/webhooks/referral-out", "[1,2]", "referral_out", "<null>"},
      {"/api/v1/webhooks/referral-in", "", "referral_in", "<null>"},
      {"/api/v1/webhooks/referral-in", "\"text\"", "referral_in", "<null>"},
      {"/api/v1/webhooks/referral-in", "null", "referral_in", "null"},
      {"/api/v1/webhooks/referral-in", "{} {}", "referral_in", "<null>"},
      {"/api/v1/webhooks/referral-in", std::string("{\"a\":1}\0\xff", 9), "referral_in", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testsupport::HttpRequest req;
    req.method = "POST";
    req.path = c.path;
    req.body = c.body;
    // The body is parsed whatever type is declared: the null case still yields a parsed value
    // under text/plain.
    req.headers = {"Content-Type: text/plain"};
    auto res = srv->Do(req);
    ASSERT_EQ(res.status, 202) << res.body;
    auto row = Row(*srv, Str(Body(res), "log_id"));
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(row[1], c.type);
    EXPECT_EQ(row[5], Hex(c.body));
    EXPECT_EQ(row[6], c.parsed);
  }
}

TEST_F(WebhookTest, RefusesOtherMethodsAndOversizedBodies) {
  for (const char* path : {"/api/v1/webhooks/referral-in", "/api/v1/webhooks/referral-out"})
    EXPECT_EQ(srv->Get(path).status, 405) << path;
  const int64_t before = Count(*srv);
  // The wrapper adds 8 bytes to the 1048576 of filler, so this body is just over the limit. The
  // next one is exactly 1048576 bytes and is accepted, though blanks are no JSON.
  auto big = srv->Post("/api/v1/webhooks/referral-in", "{\"x\":\"" + std::string(1024 * 1024, 'a') + "\"}");
  EXPECT_EQ(big.status, 413);
  auto at_limit = srv->Post("/api/v1/webhooks/referral-in", std::string(1024 * 1024, ' '));
  EXPECT_EQ(at_limit.status, 202);
  // Only the body at the limit adds a row; the refused one leaves none.
  EXPECT_EQ(Count(*srv), before + 1);
}

// Header values that are not UTF-8, from a trusted proxy: the call is kept,
// its source and headers with each bad byte replaced by U+FFFD (the headers'
// JSON writes it as an escape). A NUL is no header value: refused, nothing
// kept.
TEST_F(WebhookTest, HeaderValuesThatAreNotUtf8AreKeptReplaced) {
  const auto& cases = testsupport::NotUtf8Values();
  for (const auto& c : cases) {
    for (const char* path : {"/api/v1/webhooks/referral-in", "/api/v1/webhooks/referral-out"}) {
      SCOPED_TRACE(std::string(path) + " " + Hex(c.bytes));
      auto res = SendRaw(
          srv->Port(), path,
          {"Content-Type: application/json", "X-Forwarded-For: 1.2.3.4" + c.bytes, "User-Agent: a" + c.bytes + "b"},
          "{}");
      ASSERT_EQ(res.status, 202) << res.body;
      auto row = Row(*srv, Str(json::parse(res.body).as_object(), "log_id"));
      ASSERT_EQ(row.size(), 10u);
      // The source column holds the replacement character itself, whereas the headers column holds
      // its JSON escape, hence the separate stored and escaped forms.
      EXPECT_EQ(row[2], "1.2.3.4" + c.stored);
      EXPECT_TRUE(row[4].contains("\"User-Agent\":\"a" + c.escaped + "b\"")) << row[4];
      EXPECT_TRUE(row[4].contains("\"X-Forwarded-For\":\"1.2.3.4" + c.escaped + "\"")) << row[4];
      EXPECT_EQ(row[6], "{}");
    }
  }
  const int64_t before = Count(*srv);
  // The NUL is appended as a char because inside a plain literal it would end the string and never
  // be sent.
  auto nul =
      SendRaw(srv->Port(), "/api/v1/webhooks/referral-in", {std::string("X-Forwarded-For: 1.2.3.4") + '\0'}, "{}");
  EXPECT_EQ(nul.status, 400) << nul.body;
  EXPECT_EQ(Count(*srv), before);
}

// From a peer that is no trusted proxy a forwarded address is not believed.
TEST(WebhookUntrustedPeer, KeepsThePeersOwnAddress) {
  // This test starts its own server since it needs an empty proxy list, unlike the one the suite
  // shares.
  testsupport::TestServer srv(true, [](config::Config& c) { c.Server.TrustedProxies = {}; });
  testsupport::HttpRequest req;
  req.method = "POST";
  req.path = "/api/v1/webhooks/referral-in";
  req.body = "{}";
  req.headers = {"X-Forwarded-For: 203.0.113.9"};
  auto res = srv.Do(req);
  ASSERT_EQ(res.status, 202) << res.body;
  auto row = Row(srv, Str(Body(res), "log_id"));
  ASSERT_EQ(row.size(), 10u);
  // The peer's address is stored with its port, which varies from run to run, so only the prefix
  // is checked.
  EXPECT_TRUE(row[2].starts_with("127.0.0.1:")) << row[2];
  EXPECT_EQ(row[6], "{}");
}

}  // namespace
