// The insurer proxy under /api/v1/bpjs/pcare over real HTTP against the whole
// server, with a fake insurer on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/fake_http.hpp"
#include "support/pcare.hpp"
#include "support/raw_http.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::HttpResponse;
using testsupport::StaffToken;

namespace {

using namespace std::chrono_literals;
namespace pcare = testsupport::pcare;

// The fake insurer joins kCons, kSecret and the request's X-Timestamp into the key it encrypts
// answers with, so these must be the values Enable() gives the server. kSecret, kPassword and
// kUserKey are also searched for in captured logs, so each needs to be text that would not turn up
// there by chance.
constexpr const char* kCons = "30001";
constexpr const char* kSecret = "s3cr3t-of-the-centre";
constexpr const char* kPassword = "pkm-password-9";
constexpr const char* kUserKey = "user-key-77";
// Holds the ServiceName set in Enable() between slashes. Asked() cuts it off the front of a
// request target, so the two must change together.
constexpr const char* kService = "/pcare-rest-v3.0/";

// Fills in a complete configuration. Tests that need an incomplete one call this first and then
// clear a single field.
void Enable(config::Config& c, const std::string& base_url) {
  c.BPJSPCare.Enabled = true;
  c.BPJSPCare.ConsID = kCons;
  c.BPJSPCare.SecretKey = kSecret;
  c.BPJSPCare.Username = "pkm";
  c.BPJSPCare.Password = kPassword;
  c.BPJSPCare.AppCode = "095";
  c.BPJSPCare.BaseURL = base_url;
  c.BPJSPCare.ServiceName = "pcare-rest-v3.0";
  c.BPJSPCare.UserKey = kUserKey;
}

// The body expected of a re-encoded answer: members sorted and one newline at the end. Text the
// writer cannot read fails the calling test and is printed.
std::string Sorted(const std::string& json) {
  std::string out;
  EXPECT_TRUE(platform::json::AppendSorted(out, json)) << json;
  return out + "\n";
}

class BpjsTest : public testsupport::ServerTest {
 protected:
  // The fake has to listen before the server starts, because its address goes into the server's
  // configuration. The token comes last, as it is made from the configuration of the running
  // server.
  static void SetUpTestSuite() {
    fake = new testsupport::FakeHttpServer();
    StartServer([](config::Config& c) { Enable(c, fake->BaseURL()); });
    tok = StaffToken(srv->Config(), std::vector<std::string>{"bpjs:read"});
  }
  // The base class tears down while the fake still exists, since the server was configured with
  // the fake's address.
  static void TearDownTestSuite() {
    ServerTest::TearDownTestSuite();
    delete fake;
    fake = nullptr;
  }
  // One fake serves the whole suite, so requests and handlers left by an earlier test would still
  // be there. Each test starts with an empty request list and a plain 200 answer.
  void SetUp() override {
    fake->ClearRequests();
    Answer(200, R"({"metaData":{"code":200,"message":"OK"},"response":{"ok":true}})");
  }
  // The handler runs later, after this function has returned, so it holds its own copies of status
  // and body. The empty last field is a delay of zero; the timeout tests put 60s there.
  static void Answer(int status, std::string body) {
    fake->SetHandler([status, body](const FakeRequest&) { return FakeReply{status, "application/json", body, {}}; });
  }
  static HttpResponse Get(const std::string& path) { return srv->Get(path, {Bearer(tok)}); }
  // The resource path the insurer was asked for by the last call.
  static std::string Asked() {
    // Requests pile up within a test and only the last one is looked at, so the path has to be
    // read straight after the call it belongs to.
    auto reqs = fake->Requests();
    // No expected path equals this text, so a call that never reached the insurer shows up as a
    // plain mismatch.
    if (reqs.empty()) return "<none>";
    std::string t = reqs.back().target;
    // "/pcare-rest-v3.0/dokter/0/10" becomes "dokter/0/10". A target outside the service is
    // returned whole, so the failure message shows where the call really went.
    return t.starts_with(kService) ? t.substr(std::string(kService).size()) : t;
  }
  // A route of the proxy and the insurer path it must ask for.
  struct Ask {
    std::string route;
    std::string insurer;
  };
  // Calls each route: every one answers 200 after asking for its path. The answers, in order.
  static std::vector<HttpResponse> ExpectAsks(const std::vector<Ask>& cases) {
    std::vector<HttpResponse> answers;
    // Checks are EXPECT and not ASSERT: gtest's ASSERT macros need a function returning void, and
    // a failed route should not hide the ones after it. An answer is kept even for a failed route,
    // so answers[i] belongs to cases[i].
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.route);
      auto res = Get("/api/v1/bpjs/pcare" + tc.route);
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(Asked(), tc.insurer);
      answers.push_back(std::move(res));
    }
    return answers;
  }

  static testsupport::FakeHttpServer* fake;
  static std::string tok;
};
testsupport::FakeHttpServer* BpjsTest::fake = nullptr;
std::string BpjsTest::tok;

TEST_F(BpjsTest, EveryRouteAsksForItsInsurerPath) {
  // Paged routes put start and limit at the end of the path, 0 and 10 by default. A negative start
  // (-5) or one that is no number gives 0; a limit of 0, -1 or 1.5 gives 10, while 500 passes
  // uncut. "%2B7" decodes to "+7" and is read as 7, and a start too large for 64 bits stops at
  // 9223372036854775807. For peserta, the keyword in the query wins over the one in the path.
  const std::vector<Ask> cases = {
      {"/peserta?keyword=0001234567890", "peserta/0001234567890"},
      {"/peserta/0001234567890", "peserta/0001234567890"},
      {"/peserta/PATH?keyword=QUERY", "peserta/QUERY"},
      {"/peserta?keyword=3171&jenis_kartu=nik", "peserta/nik/3171"},
      {"/diagnosa/A00?start=5&limit=20", "diagnosa/A00/5/20"},
      {"/dokter", "dokter/0/10"},
      {"/dokter?start=-5&limit=0", "dokter/0/10"},
      {"/dokter?start=abc&limit=500", "dokter/0/500"},
      {"/dokter?start=%2B7&limit=-1", "dokter/7/10"},
      {"/dokter?start=99999999999999999999", "dokter/9223372036854775807/10"},
      {"/dokter?limit=1.5", "dokter/0/10"},
      {"/kesadaran", "kesadaran"},
      {"/kunjungan/rujukan/0114U1630316Y000003", "kunjungan/rujukan/0114U1630316Y000003"},
      {"/kunjungan/riwayat/0000039043765", "kunjungan/riwayat/0000039043765"},
      {"/mcu/kunjungan/K1", "mcu/kunjungan/K1"},
      {"/obat/dpho/paraceta", "obat/dpho/paraceta/0/10"},
      {"/obat/kunjungan/K2", "obat/kunjungan/K2"},
      {"/pendaftaran/tanggal/2024-03-15?limit=3", "pendaftaran/tanggalDaftar/2024-03-15/0/3"},
      {"/pendaftaran/nomor/A12/tanggal/15-03-2024", "pendaftaran/nomorUrut/A12/tanggalDaftar/15-03-2024"},
      {"/poli/fktp?start=1&limit=2", "poli/fktp/1/2"},
      {"/provider", "provider/0/10"},
      {"/tindakan/kode/10?start=0&limit=5", "tindakan/kodeTkp/10/0/5"},
      {"/tindakan/kunjungan/K3", "tindakan/kunjungan/K3"},
      {"/kelompok/club/01", "kelompok/club/01"},
      {"/kelompok/kegiatan/2024-03", "kelompok/kegiatan/2024-03"},
      {"/kelompok/peserta/E9", "kelompok/peserta/E9"},
      {"/spesialis", "spesialis"},
      {"/spesialis/subspesialis/ANA", "spesialis/subspesialis/ANA"},
      {"/spesialis/sarana", "spesialis/sarana"},
      {"/spesialis/khusus", "spesialis/khusus"},
      {"/spesialis/rujuk/3/1/2024-03-20", "spesialis/rujuk/subspesialis/3/sarana/1/tglEstRujuk/2024-03-20"},
  };
  const auto answers = ExpectAsks(cases);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].route);
    // The canned body already has its members in sorted order, so re-encoding adds only the
    // newline.
    EXPECT_EQ(answers[i].body, R"({"metaData":{"code":200,"message":"OK"},"response":{"ok":true}})"
                               "\n");
    EXPECT_EQ(answers[i].Header("content-type"), "application/json");
  }
}

TEST_F(BpjsTest, ValuesTravelAsOneEscapedSegment) {
  // A value is decoded from the caller's URL and escaped again for the insurer's. "a%2Fb" means
  // "a/b" and must go out as "a%2Fb", or it would become two segments. A bare ".." goes out as
  // "%2E%2E", since a dot segment could be resolved as a step up the path; in "../" the slash is
  // escaped and the dots can stay. Letters, digits and "-._~" need no escape.
  const std::vector<Ask> cases = {
      {"/peserta?keyword=a%2Fb", "peserta/a%2Fb"},
      {"/peserta?keyword=x%3Fy%3Dz%23f", "peserta/x%3Fy%3Dz%23f"},
      {"/peserta?keyword=..", "peserta/%2E%2E"},
      {"/peserta?keyword=1.2-3_~", "peserta/1.2-3_~"},
      {"/peserta?keyword=budi%20santoso%25", "peserta/budi%20santoso%25"},
      {"/peserta?keyword=%C3%A9&jenis_kartu=..%2F", "peserta/..%2F/%C3%A9"},
      {"/kunjungan/riwayat/a%20b", "kunjungan/riwayat/a%20b"},
  };
  ExpectAsks(cases);
}

TEST_F(BpjsTest, MissingKeywordIsRefusedBeforeAnyCall) {
  auto res = Get("/api/v1/bpjs/pcare/peserta");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"success":false,"message":"keyword required"})"
                      "\n");
  // SetUp() emptied the list, so an empty one shows that the 400 was given without asking the
  // insurer.
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(BpjsTest, AnswersAreReencoded) {
  // Plain: members sorted, 2^53 + 1 read as a double.
  Answer(200, R"({"response":{"b":1,"a":9007199254740993},"metaData":{"message":"OK","code":200}} )");
  auto res = Get("/api/v1/bpjs/pcare/kesadaran");
  EXPECT_EQ(res.status, 200);
  // 9007199254740993 lies midway between two doubles, and the tie goes to the even one,
  // 9007199254740992. The blank after the insurer's object is gone as well.
  EXPECT_EQ(res.body, R"({"metaData":{"code":200,"message":"OK"},"response":{"a":9007199254740992,"b":1}})"
                      "\n");

  // Encrypted with the key of the request's timestamp.
  for (const char* name : {"order_and_precision", "emoji", "indonesian", "long"}) {
    SCOPED_TRACE(name);
    std::string compressed = pcare::LzVectors().at(name).compressed;
    fake->SetHandler([compressed](const FakeRequest& r) {
      // The key can only be built inside the handler, because the timestamp is known once the
      // request arrives. A request without the header makes at(0) throw.
      std::string key = std::string(kCons) + kSecret + r.Exact("X-Timestamp").at(0);
      return FakeReply{
          200,
          "application/json",
          R"({"metaData":{"code":200,"message":"OK"},"response":")" + pcare::Encrypt(key, compressed) + "\"}",
          {}};
    });
    res = Get("/api/v1/bpjs/pcare/kesadaran");
    EXPECT_EQ(res.status, 200);
    // The decrypted text is expected as a JSON value in place of the encrypted string, not as a
    // quoted string, and its members are sorted too.
    EXPECT_EQ(res.body, Sorted(R"({"metaData":{"code":200,"message":"OK"},"response":)" +
                               pcare::LzVectors().at(name).utf8 + "}"));
    // Sorted() uses the platform's own writer, so a mistake in that writer could agree with
    // itself. This vector is also held against a literal, which fixes how large numbers, exponents
    // and the characters <, & and > are written.
    if (std::string(name) == "order_and_precision") {
      EXPECT_NE(res.body.find(R"({"a":9007199254740992,"b":1,"c":0.1,"d":1e+21,"e":"\u003c\u0026\u003e"})"),
                std::string::npos)
          << res.body;
    }
  }

  // Not JSON: the bytes as they came, still as JSON.
  Answer(200, "insurer says hello");
  res = Get("/api/v1/bpjs/pcare/kesadaran");
  EXPECT_EQ(res.status, 200);
  // No newline is added here, unlike in the re-encoded answers.
  EXPECT_EQ(res.body, "insurer says hello");
  EXPECT_EQ(res.Header("content-type"), "application/json");
}

TEST_F(BpjsTest, ErrorStatusOfTheInsurerIs502) {
  std::string sink;
  // The log writes into a local string from here on, so the capture has to be ended before the
  // function returns. The checks in between are EXPECTs, which do not leave early.
  platform::log::CaptureForTesting(&sink);
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& tc : {Case{500, R"({"metaData":{"code":500,"message":"secret-detail"}})"},
                         Case{401, "<html>secret-detail</html>"}, Case{404, ""}}) {
    SCOPED_TRACE(tc.status);
    Answer(tc.status, tc.body);
    auto res = Get("/api/v1/bpjs/pcare/dokter");
    EXPECT_EQ(res.status, 502);
    // The caller learns the insurer's status as text, "401" for instance, and nothing of its body,
    // whether that was JSON, HTML or empty.
    EXPECT_EQ(res.body,
              R"({"success":false,"message":"BPJS service error","errors":[{"code":"BPJS_STATUS","message":")" +
                  std::to_string(tc.status) + "\"}]}\n");
  }
  platform::log::CaptureForTesting(nullptr);
  // The status and the body's size go to the log, not the body, which may
  // name the member asked about.
  EXPECT_EQ(sink.find("secret-detail"), std::string::npos);
  // 26 is the length of the 401 body: 6 for the opening tag, 13 for "secret-detail" and 7 for the
  // closing tag.
  EXPECT_NE(sink.find(R"("status":401,"body_bytes":26,)"), std::string::npos) << sink;
  for (const char* secret : {kSecret, kPassword, kUserKey}) EXPECT_EQ(sink.find(secret), std::string::npos) << secret;
}

TEST_F(BpjsTest, FailuresOfTheCallAre500) {
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  // A payload that decrypts to text that is not JSON.
  std::string compressed = pcare::LzVectors().at("not_json").compressed;
  // The envelope itself is valid JSON with code 200, so the failure appears only after decryption.
  // A whole body that is not JSON is passed on with 200 instead, as AnswersAreReencoded checks.
  fake->SetHandler([compressed](const FakeRequest& r) {
    std::string key = std::string(kCons) + kSecret + r.Exact("X-Timestamp").at(0);
    return FakeReply{
        200,
        "application/json",
        R"({"metaData":{"code":200,"message":"OK"},"response":")" + pcare::Encrypt(key, compressed) + "\"}",
        {}};
  });
  auto res = Get("/api/v1/bpjs/pcare/kesadaran");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"success":false,"message":"An unexpected error occurred"})"
                      "\n");
  platform::log::CaptureForTesting(nullptr);
  for (const char* secret : {kSecret, kPassword, kUserKey}) EXPECT_EQ(sink.find(secret), std::string::npos) << secret;
}

TEST(BpjsConfig, WithoutCompleteConfigurationEveryCallIs422) {
  testsupport::FakeHttpServer fake;
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // Each variant needs its own server, as the configuration is set when one is started. Variant
    // 0 has every credential but is switched off; variants 1 and 2 are switched on with one
    // credential empty.
    testsupport::TestServer srv(false, [&](config::Config& c) {
      Enable(c, fake.BaseURL());
      if (variant == 0) c.BPJSPCare.Enabled = false;
      if (variant == 1) c.BPJSPCare.ConsID.clear();
      if (variant == 2) c.BPJSPCare.SecretKey.clear();
    });
    auto tok = Bearer(StaffToken(srv.Config(), std::vector<std::string>{"bpjs:read"}));
    const std::string msg = "BPJS PCare is not configured. Set BPJS_PCARE_ENABLED=true and provide credentials.";
    for (const char* path : {"/kesadaran", "/dokter", "/peserta/1", "/spesialis/rujuk/a/b/c"}) {
      auto res = srv.Get(std::string("/api/v1/bpjs/pcare") + path, {tok});
      EXPECT_EQ(res.status, 422) << path;
      EXPECT_EQ(res.body, R"({"success":false,"message":")" + msg +
                              R"(","errors":[{"code":"VALIDATION_ERROR","message":")" + msg + "\"}]}\n");
    }
    // The missing keyword is noticed before the missing configuration, so this stays 400 and does
    // not turn into 422.
    EXPECT_EQ(srv.Get("/api/v1/bpjs/pcare/peserta", {tok}).status, 400);
    // Without the code the gate refuses first.
    auto other = Bearer(StaffToken(srv.Config(), std::vector<std::string>{"patients:read"}));
    EXPECT_EQ(srv.Get("/api/v1/bpjs/pcare/dokter", {other}).status, 403);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// The call ends with the request: at the time limit the caller gets 504 and
// the insurer sees its connection closed.
TEST(BpjsTimeout, SlowInsurerGives504AndTheCallIsCancelled) {
  testsupport::FakeHttpServer fake([](const FakeRequest&) {
    // The delay is far beyond the one-second limit set below, so the answer the caller gets cannot
    // be the insurer's.
    return FakeReply{200, "application/json", R"({"late":true})", 60s};
  });
  testsupport::TestServer srv(false, [&](config::Config& c) {
    Enable(c, fake.BaseURL());
    c.Server.WriteTimeout = 1s;
  });
  auto res = srv.Get("/api/v1/bpjs/pcare/kesadaran",
                     {Bearer(StaffToken(srv.Config(), std::vector<std::string>{"bpjs:read"}))});
  EXPECT_EQ(res.status, 504) << res.body;
  // 30 seconds is half the fake's delay, so a close seen within it cannot come from the late
  // answer having been sent.
  EXPECT_TRUE(fake.WaitPeerClosed(1, 30s));
}

// A caller that goes away (a reset: an end of stream alone is a half-close,
// whose caller still reads the answer) ends the call at once: the insurer
// sees its connection closed soon after the caller's, long before the time
// limit.
TEST(BpjsTimeout, CallerGoingAwayCancelsTheCall) {
  testsupport::FakeHttpServer fake([](const FakeRequest&) {
    return FakeReply{200, "application/json", R"({"late":true})", 60s};
  });
  testsupport::TestServer srv(false, [&](config::Config& c) {
    Enable(c, fake.BaseURL());
    c.Server.WriteTimeout = 3s;
  });
  const std::string token = StaffToken(srv.Config(), std::vector<std::string>{"bpjs:read"});
  // All rounds share one fake, whose requests and closed connections add up. Round n therefore
  // waits for the nth of each.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    testsupport::RawConn client(srv.Port());
    client.Send("GET /api/v1/bpjs/pcare/kesadaran HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    // Waits up to five seconds (500 times 10 ms) for the insurer to be asked. A reset sent earlier
    // might arrive before there is a call to cancel.
    for (int i = 0; i < 500 && fake.Requests().size() < static_cast<size_t>(round); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.Requests().size(), static_cast<size_t>(round));
    std::this_thread::sleep_for(500ms);
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // end of stream.
    linger hard{1, 0};
    setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.Close();
    // The reset comes about 0.5 s after the insurer was asked, so a close within another 0.5 s
    // falls near 1 s, well short of the 3 s limit that would also end the call.
    EXPECT_TRUE(fake.WaitPeerClosed(round, 500ms));
    // Returns at once if the wait above succeeded. If not, the round must still settle before the
    // next one, or its late close would be counted there; hence the longer wait and the ASSERT.
    ASSERT_TRUE(fake.WaitPeerClosed(round, 10s));
  }
}

}  // namespace
