// The national platform's client, the pass-through routes and the send log,
// against a fake platform (token and FHIR endpoints) that the test serves
// itself on 127.0.0.1, and the real server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "area/satusehat/send_log.hpp"
#include "frame/db/postgres.hpp"
#include "frame/server/server.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/fake_http.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::Body;
using testsupport::Str;

// The staff identity that Auth puts into the request headers. The same two values are later
// expected in the user_id and puskesmas_id columns of the send log, so the rows prove that the
// identity travels from the request to the entry.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentre = "0d0d0d0d-0000-4000-8000-00000000d001";
// A second centre, which holds a single row in the list tests. If a query leaked across centres,
// the unfiltered total would be 42 and not 41.
constexpr const char* kOther = "0e0e0e0e-0000-4000-8000-00000000e001";
// The refusal text is compared in three places: the answer's message, its error detail and the
// error_message column of the send log.
constexpr const char* kNotConfigured =
    "SatuSehat tidak dikonfigurasi. Set SATUSEHAT_ENABLED=true dan berikan client_id, client_secret.";
// Both values hold characters that have a meaning in a form body. Sent raw, the ampersand would
// end the client_id field early, and a plus would be read back as a space, so only correct
// escaping gets them through.
constexpr const char* kClientId = "klinik id&1";
constexpr const char* kClientSecret = "s3cr=t/+ x";

// A request as the fake platform saw it.
struct Seen {
  // The target is kept as it came over the wire, query and escapes included, which lets the route
  // tests compare escaping byte for byte.
  std::string method, target, body;
  platform::http::Headers headers;
};

// The platform: the token endpoint answers tokens "tok-1", "tok-2", ...
// (after the gate opens, when one is set); FHIR requests get fhir's answer,
// 200 {"resourceType":"Bundle"} by default.
class FakePlatform {
 public:
  // Port 0 makes the system pick a free port. The listening thread reports it through the promise,
  // and the constructor waits for that value, so BaseURL is usable as soon as the object exists.
  FakePlatform() {
    platform::http::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<platform::http::Server>(o, [this](ResponseWriter& w, Request& r) { Serve(w, r); });
    std::promise<int> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, &bound] { server_->ListenAndServe([&bound](int p) { bound.set_value(p); }); });
    port_ = port.get();
  }
  // The order matters. Release comes first because a handler still waiting at the gate could not
  // finish during the shutdown. The join comes last, since destroying a joinable std::thread ends
  // the process.
  ~FakePlatform() {
    Release();
    server_->Shutdown(std::chrono::seconds(10));
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy taken under the lock, so a test can walk it while the server threads go on
  // appending.
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<Seen> TokenRequests() {
    std::vector<Seen> out;
    for (auto& s : Requests())
      if (s.target.starts_with("/oauth2/")) out.push_back(s);
    return out;
  }
  std::vector<Seen> FhirRequests() {
    std::vector<Seen> out;
    for (auto& s : Requests())
      if (s.target.starts_with("/fhir-r4/v1/")) out.push_back(s);
    return out;
  }
  // Takes effect for requests whose handling has not yet copied the handler. Serve runs its own
  // copy outside the lock, so replacing the handler does not disturb an answer already being
  // given.
  void SetFhir(std::function<void(ResponseWriter&, const Seen&)> fn) {
    std::lock_guard g(mu_);
    fhir_ = std::move(fn);
  }
  // An empty body means the default answer with numbered tokens. Any other body is sent as given,
  // with this status, for each later token request until it is set again.
  void SetToken(std::string body, int status = 200) {
    std::lock_guard g(mu_);
    token_body_ = std::move(body);
    token_status_ = status;
  }
  // Token answers wait until Release.
  void HoldTokens() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  // Blocks until the platform has seen n token requests.
  void AwaitTokenRequests(size_t n) {
    // Serve raises the count before it waits at the gate, so this returns while the token answer
    // is still being held back.
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return tokens_seen_ >= n; });
  }
  // Three kinds of waiters share the condition variable: held token answers, held FHIR answers and
  // AwaitTokenRequests. Each has its own predicate, so all are woken and each checks for itself.
  void Release() {
    std::lock_guard g(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Blocks the caller of a FHIR answer until Release (the slow platform).
  void WaitForRelease() {
    // Closes the gate itself before waiting, so a Release made earlier does not count; one has to
    // follow. The gate is shared with the token endpoint, whose requests are held too while this
    // waits.
    std::unique_lock g(mu_);
    held_ = true;
    cv_.wait(g, [&] { return !held_; });
  }

 private:
  // Records each request before answering it, so a request that is held or fails is still visible
  // to the test. The token branch answers under the lock, while the FHIR branch leaves the locked
  // block first.
  void Serve(ResponseWriter& w, Request& r) {
    Seen s{r.method, r.target, r.Body(), r.headers};
    std::function<void(ResponseWriter&, const Seen&)> fhir;
    {
      std::unique_lock g(mu_);
      seen_.push_back(s);
      if (r.target.starts_with("/oauth2/")) {
        ++tokens_seen_;
        cv_.notify_all();
        // Waiting gives up the mutex, so Requests, Release and further calls to Serve can proceed
        // while this answer is held.
        cv_.wait(g, [&] { return !held_; });
        // The number is the count of token requests so far: the first gets tok-1, the next tok-2.
        // It is read after the wait, so requests held together would be given the same number. A
        // test can thus tell from the bearer value whether a second exchange took place.
        std::string body = token_body_.empty() ? R"({"access_token":"tok-)" + std::to_string(tokens_seen_) +
                                                     R"(","token_type":"BearerToken","expires_in":3600})"
                                               : token_body_;
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(token_status_);
        w.Write(body);
        return;
      }
      // The handler is copied here and called after the lock is gone. It may call WaitForRelease,
      // which takes the same non-recursive mutex and would deadlock if it were still held.
      fhir = fhir_;
    }
    if (fhir) return fhir(w, s);
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"resourceType":"Bundle"})");
  }

  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the recorded requests, the token counter, the gate and the configured answers, which
  // the test thread and the server's threads both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t tokens_seen_ = 0;
  bool held_ = false;
  std::string token_body_;
  int token_status_ = 200;
  std::function<void(ResponseWriter&, const Seen&)> fhir_;
};

// The same single permission is used for reads and for creates; NotConfiguredRefusesEveryRoute
// checks that each platform route is registered under it.
std::vector<std::string> Auth(const config::Config& cfg, const char* centre = kCentre) {
  return testsupport::StaffHeaders(cfg, std::vector<std::string>{"satusehat:read"}, kUser, centre);
}

// A server whose platform section points at the fake (or is left disabled).
std::unique_ptr<testsupport::TestServer> ServerFor(FakePlatform* fake, std::function<void(config::Config&)> more = {}) {
  // The caller's changes run last and can therefore override what is set for the fake.
  // SlowPlatformAnswers504AndStillLeavesItsEntry uses this for its short time limit. With a null
  // fake the platform section is left untouched here.
  return std::make_unique<testsupport::TestServer>(true, [&](config::Config& c) {
    if (fake) {
      c.SatuSehat.Enabled = true;
      c.SatuSehat.ClientID = kClientId;
      c.SatuSehat.ClientSecret = kClientSecret;
      c.SatuSehat.BaseURL = fake->BaseURL();
    }
    if (more) more(c);
  });
}

void Seed(const testsupport::TestServer& srv) {
  testsupport::SeedCentre(srv, kCentre, "SSD", "Puskesmas D");
  testsupport::SeedCentre(srv, kOther, "SSE", "Puskesmas E");
}

// The send-log rows, oldest first, as JSON objects of their columns.
std::vector<json::object> SendLogRows(const testsupport::TestServer& srv) {
  // The body columns are cast to text so that they arrive as strings. Embedded as JSON they would
  // be parsed along with the row, and details such as spacing or 1.50 would be lost before the
  // comparison. Tests stop the server before calling this, because entries are written from a
  // queue.
  auto rows = srv.DB()->Pool->Query(
      *platform::Context::Background(),
      "SELECT row_to_json(t)::text FROM (SELECT puskesmas_id, user_id, fhir_resource, fhir_method, fhir_path, "
      "request_body::text AS request_body, response_body::text AS response_body, response_status, "
      "fhir_resource_id, success, error_message FROM satusehat_send_logs ORDER BY created_at, id) t");
  EXPECT_TRUE(rows) << rows.error().Text();
  std::vector<json::object> out;
  // EXPECT_TRUE only records the failure and goes on, so this return is what keeps a failed result
  // from being dereferenced.
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back(json::parse(row.Text(0)).as_object());
  return out;
}

// Makes columns of different types comparable as text: an absent or null column gives <null>, a
// string comes without quotes, and anything else is serialized, so the number 201 gives 201 and a
// boolean gives true or false.
std::string Field(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return "<null>";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

TEST(SatuSehatClient, SendsTheExactTokenRequestAndReusesTheToken) {
  FakePlatform fake;
  auto srv = ServerFor(&fake);
  Seed(*srv);
  // The double space and the number 1.50 would not survive parsing and writing out again, so an
  // equal body shows that the answer was passed on untouched. The content type differs on purpose:
  // the caller gets application/json although the platform said application/fhir+json.
  fake.SetFhir([](ResponseWriter& w, const Seen&) {
    w.Header().Set("Content-Type", "application/fhir+json");
    w.Write("{\"resourceType\":\"Patient\",\"id\":\"P1\",  \"name\":[1.50]}");
  });
  for (int i = 0; i < 3; ++i) {
    auto res = srv->Get("/api/v1/satusehat/Patient/P1", Auth(srv->Config()));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"resourceType\":\"Patient\",\"id\":\"P1\",  \"name\":[1.50]}");  // unchanged bytes
    EXPECT_EQ(res.Header("content-type"), "application/json");
  }
  auto tokens = fake.TokenRequests();
  // Three reads and one exchange: the default lifetime of 3600 seconds is far longer than the
  // test, so the second and third read must use the stored token.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].target, "/oauth2/v1/accesstoken?grant_type=client_credentials");
  EXPECT_EQ(tokens[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding turns a space into a plus and escapes the reserved characters: & becomes %26, =
  // becomes %3D, / becomes %2F and a literal + becomes %2B.
  EXPECT_EQ(tokens[0].body, "client_id=klinik+id%261&client_secret=s3cr%3Dt%2F%2B+x");
  EXPECT_FALSE(tokens[0].headers.Has("Authorization"));

  auto fhir = fake.FhirRequests();
  ASSERT_EQ(fhir.size(), 3u);
  for (const auto& f : fhir) {
    EXPECT_EQ(f.method, "GET");
    EXPECT_EQ(f.target, "/fhir-r4/v1/Patient/P1");
    // A second exchange would have produced tok-2, so this value on all three requests confirms
    // the reuse from the FHIR side as well.
    EXPECT_EQ(f.headers.Get("Authorization"), "Bearer tok-1");
    EXPECT_EQ(f.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(f.body, "");
  }
}

TEST(SatuSehatClient, OneRenewalServesManyConcurrentCallers) {
  FakePlatform fake;
  auto srv = ServerFor(&fake);
  Seed(*srv);
  // The gate is closed before any caller starts, so the first renewal stays open for as long as
  // the others need to arrive.
  fake.HoldTokens();
  constexpr int kCallers = 12;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      if (srv->Get("/api/v1/satusehat/Encounter/E" + std::to_string(i), Auth(srv->Config())).status == 200) ++ok;
    });
  // Makes sure that a renewal is really under way before the pause begins; without it, a slow
  // start of the threads could use up the whole pause.
  fake.AwaitTokenRequests(1);
  // Gives the other callers time to queue behind the renewal; the outcome
  // asserted holds whichever way they arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Has to come before the joins, because every caller depends on the token answer that is being
  // held.
  fake.Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(fake.TokenRequests().size(), 1u);
  auto fhir = fake.FhirRequests();
  ASSERT_EQ(fhir.size(), static_cast<size_t>(kCallers));
  for (const auto& f : fhir) EXPECT_EQ(f.headers.Get("Authorization"), "Bearer tok-1");
}

// A token answer that is not a usable token fails the call: nothing is sent
// to the FHIR server, and the next call asks for a token again.
TEST(SatuSehatClient, FailedRenewalsSendNothing) {
  FakePlatform fake;
  auto srv = ServerFor(&fake);
  Seed(*srv);
  struct Case {
    std::string body;
    int status;
  };
  // Each entry spoils one thing: an empty token, a lifetime of zero, no lifetime, a lifetime given
  // as a string, an error status, and a good body under 201. The last one shows that only a 200
  // counts as a token answer.
  const std::vector<Case> cases = {
      {R"({"access_token":"","expires_in":3600})", 200},
      {R"({"access_token":"t","expires_in":0})", 200},
      {R"({"access_token":"t"})", 200},
      {R"({"access_token":"t","expires_in":"3600"})", 200},
      {R"({"error":"invalid_client"})", 401},
      {R"({"access_token":"t","expires_in":3600})", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    fake.SetToken(c.body, c.status);
    auto res = srv->Get("/api/v1/satusehat/Location/L1", Auth(srv->Config()));
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(Str(Body(res), "message"), "An unexpected error occurred");
  }
  // Six cases, six exchanges. Had one of the answers been accepted and stored, the following case
  // would have used it and the count would be lower.
  EXPECT_EQ(fake.TokenRequests().size(), cases.size());
  EXPECT_TRUE(fake.FhirRequests().empty());

  // The token endpoint's status line and body reach the send log of a create.
  fake.SetToken(R"({"error":"invalid_client"})", 401);
  // The six failed reads above left no entries, so the single row found below belongs to this
  // create.
  EXPECT_EQ(srv->Post("/api/v1/satusehat/Condition", "{}", Auth(srv->Config())).status, 500);
  ASSERT_TRUE(srv->Stop());
  auto rows = SendLogRows(*srv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Field(rows[0], "error_message"), R"(token request failed: 401 Unauthorized - {"error":"invalid_client"})");
}

// The platform path of every read and search: values stay one path segment
// or one query value, whatever they hold.
TEST(SatuSehatRoutes, PathsAndQueriesReachThePlatformEscaped) {
  FakePlatform fake;
  auto srv = ServerFor(&fake);
  Seed(*srv);
  struct Case {
    std::string route;  // as the staff client sends it
    std::string platform;
  };
  // Values are decoded and then escaped for their place: a space becomes %20 in a path and + in a
  // query. A segment of two dots stays %2E%2E, since it would otherwise mean the parent path,
  // while the dot in P-1.a_b~ is left alone. A bare id gains its type, so P1 becomes Patient/P1;
  // Encounter/9 already has one and is only escaped. The trailing ? and & belong to the expected
  // form.
  const std::vector<Case> cases = {
      {"/Patient", "Patient?"},
      {"/Patient?identifier=https%3A%2F%2Ffhir.kemkes.go.id%2Fid%2Fnik%7C3171&name=Budi%20%26%20%23x",
       "Patient?identifier=https%3A%2F%2Ffhir.kemkes.go.id%2Fid%2Fnik%7C3171&name=Budi+%26+%23x&"},
      {"/Patient?name=Siti", "Patient?name=Siti&"},
      {"/Patient/P-1.a_b~", "Patient/P-1.a_b~"},
      {"/Patient/a%20b%3Fc%3Dd%23e", "Patient/a%20b%3Fc%3Dd%23e"},
      {"/Patient/%2E%2E", "Patient/%2E%2E"},
      {"/Patient/%C3%A9", "Patient/%C3%A9"},
      {"/Organization/O1", "Organization/O1"},
      {"/Location/L%2B1", "Location/L%2B1"},
      {"/HealthcareService", "HealthcareService"},
      {"/HealthcareService?specialty=S%201", "HealthcareService?specialty=S+1"},
      {"/HealthcareService/H1?specialty=S1", "HealthcareService/H1"},
      {"/Practitioner/N1", "Practitioner/N1"},
      {"/Encounter/E1", "Encounter/E1"},
      {"/MedicationRequest/M1", "MedicationRequest/M1"},
      {"/MedicationRequest", "MedicationRequest?"},
      {"/MedicationRequest?patient=P1&encounter=123&authoredon=2024-01-02",
       "MedicationRequest?subject=Patient/P1&encounter=Encounter/123&authoredon=2024-01-02&"},
      {"/ServiceRequest/S1", "ServiceRequest/S1"},
      {"/ServiceRequest?encounter=Encounter%2F9&patient=a%26b",
       "ServiceRequest?subject=Patient/a%26b&encounter=Encounter%2F9&"},
      {"/Specimen/X1", "Specimen/X1"},
      {"/DiagnosticReport/D1", "DiagnosticReport/D1"},
      {"/DiagnosticReport?patient=P1&subject=Group%2F7&encounter=E%201",
       "DiagnosticReport?subject=Patient/P1&encounter=Encounter/E+1&subject=Group%2F7&"},
      {"/ImagingStudy/I1", "ImagingStudy/I1"},
      {"/ImagingStudy?patient=P1&encounter=E1", "ImagingStudy?patient=Patient/P1&encounter=Encounter/E1&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // The count before the call, checked again after it, ties the last recorded request to this
    // route and guarantees that back() has an element to return.
    size_t before = fake.FhirRequests().size();
    auto res = srv->Get("/api/v1/satusehat" + c.route, Auth(srv->Config()));
    EXPECT_EQ(res.status, 200) << res.body;
    auto fhir = fake.FhirRequests();
    ASSERT_EQ(fhir.size(), before + 1);
    EXPECT_EQ(fhir.back().target, "/fhir-r4/v1/" + c.platform);
    EXPECT_EQ(fhir.back().method, "GET");
  }

  // A platform failure of a read reaches the caller as 500 only.
  fake.SetFhir([](ResponseWriter& w, const Seen&) {
    w.WriteHeader(404);
    w.Write(R"({"resourceType":"OperationOutcome"})");
  });
  auto missing = srv->Get("/api/v1/satusehat/Patient/none", Auth(srv->Config()));
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Str(Body(missing), "message"), "An unexpected error occurred");
  // The platform's own error text must not reach the caller, who sees only the general message.
  EXPECT_EQ(missing.body.find("OperationOutcome"), std::string::npos);
}

TEST(SatuSehatRoutes, CreatesSendReencodedBodiesAndLeaveSendLogRows) {
  FakePlatform fake;
  auto srv = ServerFor(&fake);
  Seed(*srv);
  // The answer depends on the resource: Condition is refused, Specimen is accepted with text that
  // is not JSON, and everything else gets an object with an id that can be stored.
  fake.SetFhir([](ResponseWriter& w, const Seen& s) {
    if (s.target == "/fhir-r4/v1/Condition") {
      w.WriteHeader(400);
      w.Write(R"({"issue":[{"code":"invalid"}]})");
      return;
    }
    if (s.target == "/fhir-r4/v1/Specimen") {
      w.WriteHeader(201);
      w.Write("created, not JSON");
      return;
    }
    w.WriteHeader(201);
    w.Write(R"({"resourceType":"X","id":"fhir-9","meta":{"versionId":"1"}})");
  });
  const auto auth = Auth(srv->Config());
  auto obs =
      srv->Post("/api/v1/satusehat/Observation", R"({"b":1.50,"a":"<x&y>","c":{"z":1,"y":[2e3]}} trailing)", auth);
  ASSERT_EQ(obs.status, 201) << obs.body;
  EXPECT_EQ(obs.body, R"({"resourceType":"X","id":"fhir-9","meta":{"versionId":"1"}})");
  EXPECT_EQ(obs.Header("content-type"), "application/json");

  auto cond = srv->Post("/api/v1/satusehat/Condition", R"({"code":"A09"})", auth);
  EXPECT_EQ(cond.status, 500);
  EXPECT_EQ(Str(Body(cond), "message"), "An unexpected error occurred");
  auto spec = srv->Post("/api/v1/satusehat/Specimen", "null", auth);
  EXPECT_EQ(spec.status, 201) << spec.body;
  EXPECT_EQ(spec.body, "created, not JSON");
  // This create differs from the others in two ways: the caller gets 200 although the platform
  // answered 201, and no send-log row is written.
  auto med = srv->Post("/api/v1/satusehat/MedicationRequest", R"({"status":"active"})", auth);
  EXPECT_EQ(med.status, 200) << med.body;
  // Only an object or null passes as a body. An array, a string, a number, an empty body and a
  // cut-off object are all refused before anything is sent.
  for (const char* bad : {"[1,2]", "", "{", "\"text\"", "12"}) {
    auto res = srv->Post("/api/v1/satusehat/Encounter", bad, auth);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid JSON body\"}\n");
  }

  auto fhir = fake.FhirRequests();
  // Observation, Condition, Specimen and MedicationRequest, in the order of the calls. The five
  // refused bodies add nothing.
  ASSERT_EQ(fhir.size(), 4u);
  EXPECT_EQ(fhir[0].target, "/fhir-r4/v1/Observation");
  EXPECT_EQ(fhir[0].method, "POST");
  EXPECT_EQ(fhir[0].body, R"({"a":"\u003cx\u0026y\u003e","b":1.5,"c":{"y":[2000],"z":1}})");
  EXPECT_EQ(fhir[2].body, "null");
  EXPECT_EQ(fhir[3].target, "/fhir-r4/v1/MedicationRequest");

  ASSERT_TRUE(srv->Stop());  // drains the send log
  auto rows = SendLogRows(*srv);
  ASSERT_EQ(rows.size(), 3u);  // none for MedicationRequest, none for refused bodies
  struct Want {
    std::string resource, request, response, status, id, success, error;
  };
  // A failed create is logged with status 500; the platform's 400 survives only in the error text.
  // The Specimen answer is not JSON, so it is stored as a quoted JSON string and yields no
  // resource id.
  const std::vector<Want> want = {
      {"Observation", R"({"a":"\u003cx\u0026y\u003e","b":1.5,"c":{"y":[2000],"z":1}})",
       R"({"resourceType":"X","id":"fhir-9","meta":{"versionId":"1"}})", "201", "fhir-9", "true", "<null>"},
      {"Condition", R"({"code":"A09"})", "<null>", "500", "<null>", "false",
       R"(API error 400: {"issue":[{"code":"invalid"}]})"},
      {"Specimen", "null", R"("created, not JSON")", "201", "<null>", "true", "<null>"},
  };
  // The creates ran one after another and the rows are sorted by creation time, so row i belongs
  // to expectation i.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].resource);
    const auto& r = rows[i];
    EXPECT_EQ(Field(r, "fhir_resource"), want[i].resource);
    EXPECT_EQ(Field(r, "fhir_method"), "POST");
    EXPECT_EQ(Field(r, "fhir_path"), want[i].resource);
    EXPECT_EQ(Field(r, "request_body"), want[i].request);
    EXPECT_EQ(Field(r, "response_body"), want[i].response);
    EXPECT_EQ(Field(r, "response_status"), want[i].status);
    EXPECT_EQ(Field(r, "fhir_resource_id"), want[i].id);
    EXPECT_EQ(Field(r, "success"), want[i].success);
    EXPECT_EQ(Field(r, "error_message"), want[i].error);
    EXPECT_EQ(Field(r, "puskesmas_id"), kCentre);
    EXPECT_EQ(Field(r, "user_id"), kUser);
  }
}

// Without the platform section every route refuses with 422; the creates but
// that of MedicationRequest still leave their failed entries.
TEST(SatuSehatRoutes, NotConfiguredRefusesEveryRoute) {
  auto srv = ServerFor(nullptr, [](config::Config& c) {
    c.SatuSehat.Enabled = true;  // enabled, but without a secret
    c.SatuSehat.ClientID = "id";
  });
  Seed(*srv);
  size_t routes = 0, creates = 0;
  // Walks the server's own route table, so a newly registered route is tested without being listed
  // here. The slash at the end of the prefix leaves out satusehat-logs, which works without the
  // platform.
  for (const auto& r : srv->Server().Routes()) {
    if (!r.path.starts_with("/api/v1/satusehat/")) continue;
    ++routes;
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.code, "satusehat:read");
    std::string path = r.path;
    // Replaces the four characters of the placeholder with a plain id, so the request matches the
    // route as a real one would.
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "X1");
    testsupport::HttpResponse res;
    if (r.method == "POST") {
      // An array is refused with 400 even though the platform is not configured, which fixes the
      // order of the two checks. Such a refusal leaves no entry; otherwise the row count below
      // would exceed the number of creates.
      EXPECT_EQ(srv->Post(path, "[]", Auth(srv->Config())).status, 400);  // the body is read first
      res = srv->Post(path, R"({"resourceType":"Any"})", Auth(srv->Config()));
      if (r.path != "/api/v1/satusehat/MedicationRequest") ++creates;
    } else {
      res = srv->Get(path, Auth(srv->Config()));
    }
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(res.body, std::string("{\"success\":false,\"message\":\"") + kNotConfigured +
                            "\",\"errors\":[{\"code\":\"VALIDATION_ERROR\",\"message\":\"" + kNotConfigured +
                            "\"}]}\n");
  }
  // These totals change when a route is added or removed. The second one leaves out
  // MedicationRequest, which keeps no log.
  EXPECT_EQ(routes, 26u);
  EXPECT_EQ(creates, 8u);
  ASSERT_TRUE(srv->Stop());
  auto rows = SendLogRows(*srv);
  ASSERT_EQ(rows.size(), creates);
  // With eight rows and eight different names, comparing the sets shows that each logged resource
  // left exactly one entry, whatever the order of the rows.
  std::set<std::string> resources;
  for (const auto& r : rows) {
    resources.insert(Field(r, "fhir_resource"));
    EXPECT_EQ(Field(r, "response_status"), "500");
    EXPECT_EQ(Field(r, "success"), "false");
    EXPECT_EQ(Field(r, "error_message"), kNotConfigured);
    EXPECT_EQ(Field(r, "request_body"), R"({"resourceType":"Any"})");
  }
  EXPECT_EQ(resources, (std::set<std::string>{"Condition", "DiagnosticReport", "Encounter", "ImagingStudy",
                                              "Observation", "Patient", "ServiceRequest", "Specimen"}));
}

// A platform slower than the request's time limit: the caller gets the 504,
// the platform call ends with the request, and the create's entry records it.
TEST(SatuSehatRoutes, SlowPlatformAnswers504AndStillLeavesItsEntry) {
  FakePlatform fake;
  auto srv = ServerFor(&fake, [](config::Config& c) { c.Server.WriteTimeout = std::chrono::milliseconds(700); });
  Seed(*srv);
  // The token exchange finishes normally, because the gate is only closed once the FHIR request
  // has arrived. What runs into the time limit is therefore the create itself.
  fake.SetFhir([&fake](ResponseWriter& w, const Seen&) {
    fake.WaitForRelease();
    w.WriteHeader(201);
    w.Write(R"({"id":"late"})");
  });
  auto res = srv->Post("/api/v1/satusehat/Observation", R"({"status":"final"})", Auth(srv->Config()));
  EXPECT_EQ(res.status, 504) << res.body;
  EXPECT_EQ(Str(Body(res), "message"), "Request timeout");
  // Stopping before the release is the point of the test: the entry gets stored while the platform
  // is still silent, so the call must have ended with the request and not with the late answer.
  ASSERT_TRUE(srv->Stop());  // the handler has returned and its entry is stored
  fake.Release();
  auto rows = SendLogRows(*srv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Field(rows[0], "fhir_resource"), "Observation");
  EXPECT_EQ(Field(rows[0], "success"), "false");
  EXPECT_EQ(Field(rows[0], "response_status"), "500");
  // The time limit ends the request's context: past its deadline, or cancelled by the limit's answer.
  const std::string err = Field(rows[0], "error_message");
  EXPECT_TRUE(err == "POST " + fake.BaseURL() + "/fhir-r4/v1/Observation: context deadline exceeded" ||
              err == "POST " + fake.BaseURL() + "/fhir-r4/v1/Observation: context canceled")
      << err;
}

// ---------------------------------------------------------------- answers the platform must not give

using testsupport::FakeReply;
using testsupport::FakeRequest;

constexpr size_t kMiB = 1024 * 1024;

// A platform over a plain socket (testsupport::FakeHttpServer): tokens from
// its token endpoint, and the FHIR answers `fhir` gives.
std::unique_ptr<testsupport::FakeHttpServer> PlainPlatform(std::function<FakeReply(const FakeRequest&)> fhir) {
  // The callback is copied into the server's handler and used for as long as the server lives, so
  // whatever it captures by reference has to outlive the returned object. Token requests are
  // answered here and do not reach the callback.
  return std::make_unique<testsupport::FakeHttpServer>([fhir](const FakeRequest& r) {
    if (r.target.starts_with("/oauth2/"))
      return FakeReply{200, "application/json", R"({"access_token":"tok","expires_in":3600})", {}};
    return fhir(r);
  });
}

std::unique_ptr<testsupport::TestServer> ServerOn(const testsupport::FakeHttpServer& fake,
                                                  std::function<void(config::Config&)> more = {}) {
  return std::make_unique<testsupport::TestServer>(true, [&](config::Config& c) {
    c.SatuSehat.Enabled = true;
    c.SatuSehat.ClientID = kClientId;
    c.SatuSehat.ClientSecret = kClientSecret;
    c.SatuSehat.BaseURL = fake.BaseURL();
    if (more) more(c);
  });
}

// This process's resident memory and its peak, in bytes.
struct Memory {
  size_t rss = 0, peak = 0;
};
// Reads the figures for the whole process, which includes the test and the fake platform as well
// as the server. The kernel reports kB, hence the factor: 2048 kB gives 2097152 bytes. The prefix
// is six characters long, and stoull skips the blanks after it. A value that is not found stays 0.
Memory ReadMemory() {
  std::ifstream status("/proc/self/status");
  Memory m;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.rss = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) m.peak = std::stoull(line.substr(6)) * 1024;
  }
  return m;
}
// Starts the peak over from the present resident memory.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An answer over the cap fails the call as soon as the cap is passed: the
// server never holds more than the cap of it, whether the answer announces
// its length or never ends.
TEST(SatuSehatLimits, AnswersOverTheCapFailWithoutBeingHeld) {
  struct Case {
    const char* what;
    std::string method, path;
    FakeReply reply;
  };
  const std::vector<Case> cases = {
      {"endless chunked read", "GET", "/Patient/P1",
       FakeReply{200, "application/json", R"({"resourceType":"Bundle","entry":")", {}, 512 * kMiB, true, true}},
      {"100 MB create", "POST", "/Observation",
       FakeReply{201, "application/json", R"({"id":"big","x":")", {}, 100 * kMiB}},
      {"100 MB chunked create", "POST", "/Condition",
       FakeReply{201, "application/json", R"({"id":"big","x":")", {}, 100 * kMiB, true}},
  };
  // The test thread replaces the next reply while the fake's handler reads it, so both go through
  // this mutex, and the handler returns a copy.
  std::mutex mu;
  FakeReply next;
  auto fake = PlainPlatform([&](const FakeRequest&) {
    std::lock_guard lock(mu);
    return next;
  });
  // The endless answer is bounded by the time limit where the cap fails; a
  // slow machine reads a capped one well within it.
  auto srv = ServerOn(*fake, [](config::Config& c) { c.Server.WriteTimeout = std::chrono::seconds(60); });
  Seed(*srv);
  size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu);
      next = c.reply;
    }
    // Done anew for each case and before the first reading; otherwise the peak reached in an
    // earlier case would be counted against this one.
    ResetPeak();
    const Memory before = ReadMemory();
    auto res = c.method == "GET"
                   ? srv->Get("/api/v1/satusehat" + c.path, Auth(srv->Config()))
                   : srv->Post("/api/v1/satusehat" + c.path, R"({"status":"final"})", Auth(srv->Config()));
    // The growth is the new peak less the resident size before the call. The min below keeps the
    // unsigned subtraction from wrapping: a peak of 300 over 100 gives 200, while a peak of 90
    // under 100 gives 0.
    const Memory after = ReadMemory();
    EXPECT_EQ(res.status, 500);
    // Compared as a plain condition so that a failure prints the size and the first 200
    // characters; EXPECT_EQ would print the whole body, which could be many megabytes.
    EXPECT_TRUE(res.body == "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n")
        << res.body.size() << " bytes: " << res.body.substr(0, 200);
    // Generous: the cap is 16 MiB; without it the answer is held whole.
    EXPECT_LT(after.peak - std::min(after.peak, before.rss), 256 * kMiB)
        << "before " << before.rss / kMiB << " MiB, peak " << after.peak / kMiB << " MiB";
    // Waits until the server has hung up on the platform, which shows that it abandons the answer
    // and does not read the rest. The expected number of closed connections grows by one with each
    // case.
    EXPECT_TRUE(fake->WaitPeerClosed(++closed, std::chrono::seconds(20)));
  }
  ASSERT_TRUE(srv->Stop());
  auto rows = SendLogRows(*srv);
  // The two creates; the endless read leaves no entry.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(Field(r, "success"), "false");
    EXPECT_EQ(Field(r, "response_body").substr(0, 200), "<null>");
    EXPECT_TRUE(Field(r, "error_message").ends_with(": outbound: answer larger than the limit"))
        << Field(r, "error_message").substr(0, 200);
  }
}

// Bodies and error texts longer than the log keeps are cut, and marked; the
// answer itself still goes to the caller whole.
TEST(SatuSehatLimits, TheSendLogKeepsTheBeginningOfLongBodies) {
  // A little over 1 MiB: far more than the log keeps, yet well under the 16 MiB cap on answers, so
  // only the stored copy may be shortened.
  const std::string big_answer = R"({"id":"cut-1","x":")" + std::string(kMiB, 'a') + "\"}";
  const std::string big_error = R"({"issue":")" + std::string(kMiB, '<') + "\"}";
  auto fake = PlainPlatform([&](const FakeRequest& r) {
    if (r.target.ends_with("/Condition")) return FakeReply{400, "application/json", big_error, {}};
    return FakeReply{201, "application/json", big_answer, {}};
  });
  auto srv = ServerOn(*fake);
  Seed(*srv);
  // The request is already compact and needs no escapes, so encoding it again keeps its length.
  // That is why its size can be expected in the cut marker later on.
  const std::string big_request = R"({"note":")" + std::string(200 * 1024, 'n') + "\"}";
  auto created = srv->Post("/api/v1/satusehat/Observation", big_request, Auth(srv->Config()));
  ASSERT_EQ(created.status, 201);
  EXPECT_TRUE(created.body == big_answer) << created.body.size() << " bytes";
  EXPECT_EQ(srv->Post("/api/v1/satusehat/Condition", R"({"code":"A09"})", Auth(srv->Config())).status, 500);

  // The list stays small: each entry holds at most 64 KiB of each text.
  auto list = srv->Get("/api/v1/satusehat-logs", Auth(srv->Config()));
  ASSERT_EQ(list.status, 200);
  // At most two entries are listed, with three long texts between them: two bodies and one error.
  // That makes 192 KiB, and the limit of 256 KiB leaves room for the other fields and the
  // escaping.
  EXPECT_LT(list.body.size(), 4 * 64 * 1024u);

  ASSERT_TRUE(srv->Stop());
  auto rows = SendLogRows(*srv);
  ASSERT_EQ(rows.size(), 2u);
  // Checks that the marker counts towards the 64 KiB and that it names the full length, not the
  // length kept. The request has 9 bytes before the filler, 204800 of filler and 2 after it, so
  // its text ends with "...[cut: 204811 bytes]".
  auto cut = [](const std::string& stored, size_t whole, const std::string& starts) {
    SCOPED_TRACE(stored.substr(0, 40));
    EXPECT_LE(stored.size(), 64 * 1024u);
    const std::string marker = "...[cut: " + std::to_string(whole) + " bytes]";
    EXPECT_TRUE(stored.starts_with(starts));
    EXPECT_TRUE(stored.ends_with(marker)) << stored.substr(stored.size() - std::min<size_t>(stored.size(), 60));
  };
  // The bodies: JSON strings of their beginning.
  const auto& obs = rows[0];
  EXPECT_EQ(Field(obs, "success"), "true");
  EXPECT_EQ(Field(obs, "fhir_resource_id"), "cut-1");
  // A cut body is no longer valid JSON, so the column holds it as a JSON string. It has to be
  // parsed once to get back the text whose length and ending are checked.
  cut(json::value_to<std::string>(json::parse(Field(obs, "request_body"))), big_request.size(), R"({"note":"nnn)");
  cut(json::value_to<std::string>(json::parse(Field(obs, "response_body"))), big_answer.size(), R"({"id":"cut-1")");
  // The error text.
  const auto& cond = rows[1];
  EXPECT_EQ(Field(cond, "success"), "false");
  // The error text is cut after the prefix has been added, so the full length includes these 15
  // bytes: 15 + 1048588 = 1048603. It is plain text and needs no parsing, unlike the bodies.
  const std::string error_prefix = "API error 400: ";
  cut(Field(cond, "error_message"), error_prefix.size() + big_error.size(), error_prefix + R"({"issue":"<<<)");
}

// A redirect or an empty body is no resource: 502, as the insurer's error
// statuses are, and a failed entry for a create.
TEST(SatuSehatRoutes, RedirectsAndEmptyAnswersAre502) {
  // The redirect is not followed: its own status comes back in the answer. The other requests get
  // a status of success with nothing in the body, which counts as a failure just the same.
  auto fake = PlainPlatform([](const FakeRequest& r) {
    if (r.target.ends_with("/Patient/moved") || r.target.ends_with("/Observation"))
      return FakeReply{302, "text/html", "<a href=\"https://elsewhere\">moved</a>", {}};
    return FakeReply{r.method == "POST" ? 201 : 200, "application/json", "", {}};
  });
  auto srv = ServerOn(*fake);
  Seed(*srv);
  struct Case {
    std::string method, path;
    int status;
  };
  // The number is the status that the platform gave. It appears in the error detail, while the
  // caller's own status is 502 in each case, even for a platform answer of 200 or 201.
  for (const Case& c : std::vector<Case>{{"GET", "/Patient/moved", 302},
                                         {"GET", "/Patient/empty", 200},
                                         {"POST", "/Observation", 302},
                                         {"POST", "/Condition", 201},
                                         {"POST", "/MedicationRequest", 201}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = c.method == "GET" ? srv->Get("/api/v1/satusehat" + c.path, Auth(srv->Config()))
                                 : srv->Post("/api/v1/satusehat" + c.path, R"({"a":1})", Auth(srv->Config()));
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(
        res.body,
        R"({"success":false,"message":"SatuSehat service error","errors":[{"code":"SATUSEHAT_STATUS","message":")" +
            std::to_string(c.status) + "\"}]}\n");
  }
  ASSERT_TRUE(srv->Stop());
  auto rows = SendLogRows(*srv);
  // Of three creates, MedicationRequest keeps no log, and the two reads leave no entries either.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Field(rows[0], "error_message"), "SatuSehat service error: 302");
  EXPECT_EQ(Field(rows[1], "error_message"), "SatuSehat service error: 201");
  for (const auto& r : rows) {
    EXPECT_EQ(Field(r, "success"), "false");
    // The entry says 500 although the caller was given 502, so the log's status of a failed create
    // is not the one that was sent out.
    EXPECT_EQ(Field(r, "response_status"), "500");
    EXPECT_EQ(Field(r, "response_body"), "<null>");
  }
}

// The queue holds a bounded number of bytes: while the database does not
// take entries, those beyond it are dropped with an error line.
TEST(SatuSehatSendLogQueue, HoldsABoundedNumberOfBytes) {
  testsupport::TestServer srv(false);
  auto pool = srv.DB()->Pool;
  auto bg = platform::Context::Background();
  auto tx = pool->Begin(*bg);
  ASSERT_TRUE(tx) << tx.error().Text();
  // This lock conflicts with every other use of the table, so an insert on another connection
  // waits until the transaction ends. It stands for a database that does not take entries.
  ASSERT_TRUE(tx->Exec(*bg, "LOCK TABLE satusehat_send_logs IN ACCESS EXCLUSIVE MODE"));

  std::string sink;
  platform::log::CaptureForTesting(&sink);
  // The number of entries allowed is far above the ten sent, so only the byte limit can take
  // effect. At about 60 KiB each, three entries need 180 KiB and a fourth would pass 200 KiB.
  area::satusehat::SatuSehatAuditService log(std::make_shared<area::satusehat::SatuSehatSendLogRepository>(pool),
                                             {.capacity = 10000, .max_bytes = 200 * 1024});
  // Each entry holds 60 KiB: three fit, the writer holds one more.
  const std::string body = R"({"x":")" + std::string(60 * 1024, 'x') + "\"}";
  constexpr int kSent = 10;
  // This thread also holds the table lock, so LogSend must return without waiting for the
  // database. If it waited, the rollback below would never be reached.
  for (int i = 0; i < kSent; ++i) {
    area::satusehat::LogSendParams p;
    p.FHIRResource = "Observation";
    p.FHIRMethod = "POST";
    p.RequestBody = body;
    p.ResponseStatus = 500;
    log.LogSend(p);
  }
  // The lock has to go before the drain, because the writer cannot store the waiting entries until
  // the table is free again.
  ASSERT_TRUE(tx->Rollback(*bg));
  log.Drain();
  platform::log::CaptureForTesting(nullptr);
  size_t dropped = 0;
  // Counts the drop messages in the captured log. Moving on by one character after each hit keeps
  // the search from finding the same one again.
  for (size_t at = 0; (at = sink.find("Send log queue full, entry dropped", at)) != std::string::npos; ++at) ++dropped;
  auto stored = pool->SelectOne<int64_t>(*bg, "SELECT COUNT(*) FROM satusehat_send_logs");
  ASSERT_TRUE(stored);
  // The number is a range because it depends on how much the writer had already taken from the
  // queue when the later entries arrived.
  EXPECT_GE(stored->value_or(0), 3);
  EXPECT_LE(stored->value_or(0), 5);
  // No entry may vanish silently: each one is either stored or reported. With four stored, for
  // example, there must be six drop lines.
  EXPECT_EQ(static_cast<size_t>(stored->value_or(0)) + dropped, static_cast<size_t>(kSent));
}

// ---------------------------------------------------------------- the list

class SendLogListTest : public testsupport::ServerTest {
 protected:
  // The tests of this suite share one server and only read from it, so the rows are inserted once.
  // The list needs no platform, hence the null fake. The release hands the server over to the
  // static pointer srv.
  static void SetUpTestSuite() {
    srv = ServerFor(nullptr).release();
    Seed(*srv);
    // Centre D: 41 entries, Observation and Patient, successes and failures,
    // one every hour from 2024-05-08T00:00Z; centre E: one.
    auto n = srv->DB()->Pool->Exec(
        *platform::Context::Background(),
        "INSERT INTO satusehat_send_logs (id, puskesmas_id, user_id, fhir_resource, fhir_method, fhir_path, "
        "request_body, response_status, success, created_at) "
        "SELECT gen_random_uuid(), $1, $2, CASE WHEN g % 2 = 0 THEN 'Observation' ELSE 'Patient' END, 'POST', "
        "'Observation', ('{\"n\":' || g || '}')::json, CASE WHEN g % 3 = 0 THEN 500 ELSE 201 END, g % 3 <> 0, "
        "TIMESTAMPTZ '2024-05-08 00:00:00+00' + g * INTERVAL '1 hour' FROM generate_series(0, 40) g",
        kCentre, kUser);
    ASSERT_TRUE(n) << n.error().Text();
    // The other centre's row falls within the same hours as the first centre's, so no date filter
    // hides it and only the restriction by centre can keep it out.
    n = srv->DB()->Pool->Exec(*platform::Context::Background(),
                              "INSERT INTO satusehat_send_logs (id, puskesmas_id, fhir_resource, fhir_method, "
                              "success, created_at) VALUES (gen_random_uuid(), $1, 'Patient', 'POST', true, "
                              "TIMESTAMPTZ '2024-05-09 00:00:00+00')",
                              kOther);
    ASSERT_TRUE(n) << n.error().Text();
  }
  static json::object List(const std::string& query, const char* centre = kCentre) {
    auto res = srv->Get("/api/v1/satusehat-logs" + query, Auth(srv->Config(), centre));
    EXPECT_EQ(res.status, 200) << res.body;
    return Body(res);
  }
};

TEST_F(SendLogListTest, FiltersPagesAndKeepsToTheCentre) {
  struct Case {
    std::string query;
    int64_t total, total_pages, rows;
  };
  // The totals follow from g running from 0 to 40. Multiples of three failed, which makes 14
  // failures and 27 successes; the odd numbers are the 20 Patient rows. The first 24 hours are 8
  // May, and the remaining 17 belong to the 9th. At 20 a page, 41 rows need three pages, the last
  // with one row. TRUE and 1 are not recognised as values and filter nothing.
  const std::vector<Case> cases = {
      {"", 41, 3, 20},
      {"?page=3", 41, 3, 1},
      {"?success=true&per_page=100", 27, 1, 27},
      {"?success=false&per_page=100", 14, 1, 14},
      {"?success=TRUE", 41, 3, 20},
      {"?success=1", 41, 3, 20},
      {"?fhir_resource=Patient&per_page=100", 20, 1, 20},
      {"?date_to=2024-05-09", 41, 3, 20},    // the whole of 9 May
      {"?date_to=2024-05-08", 24, 2, 20},    // the whole of 8 May, not 00:00 of the 9th
      {"?date_from=2024-05-09", 17, 1, 17},  // from that moment on
      {"?date_from=not-a-date", 41, 3, 20},  // no filter
      {"?fhir_resource=Condition", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = List(c.query);
    EXPECT_EQ(Str(body, "message"), "SatuSehat send logs");
    const auto& meta = body.at("meta").as_object();
    EXPECT_EQ(testsupport::Int(meta, "total"), c.total);
    EXPECT_EQ(testsupport::Int(meta, "total_pages"), c.total_pages);
    // An empty result gives null for data and not an empty array, so the array access below has to
    // be skipped.
    if (c.rows == 0) {
      EXPECT_TRUE(body.at("data").is_null());
      continue;
    }
    const auto& data = body.at("data").as_array();
    EXPECT_EQ(static_cast<int64_t>(data.size()), c.rows);
    for (const auto& r : data) EXPECT_EQ(Str(r.as_object(), "puskesmas_id"), kCentre);
  }

  // An entry as the list gives it: JSON bodies embedded, null columns left out.
  auto first = List("?sort_by=created_at&sort_order=asc&per_page=1").at("data").as_array().at(0).as_object();
  // The oldest row has g = 0. Its body comes back as a JSON object inside the entry, not as a
  // string holding JSON.
  EXPECT_EQ(json::serialize(first.at("request_body")), R"({"n":0})");
  EXPECT_EQ(Str(first, "created_at"), "2024-05-08T00:00:00Z");
  for (const char* absent : {"response_body", "fhir_resource_id", "error_message", "internal_resource_id"})
    EXPECT_FALSE(first.contains(absent)) << absent;

  // An all-zero centre sees nothing of the others.
  auto zero = List("", "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(testsupport::Int(zero.at("meta").as_object(), "total"), 0);
  EXPECT_TRUE(zero.at("data").is_null());
}

TEST_F(SendLogListTest, SortsOnlyByColumns) {
  auto order = [](const json::object& body, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : body.at("data").as_array()) out.push_back(Str(r.as_object(), key));
    return out;
  };
  // Gives the expected order. Sorting the timestamps as text works because they share one UTC
  // format of equal width, in which alphabetical order is order in time.
  auto sorted = [](std::vector<std::string> v, bool asc) {
    std::sort(v.begin(), v.end());
    if (!asc) std::reverse(v.begin(), v.end());
    return v;
  };
  // By time the two resources alternate from hour to hour, so this check would fail if the sort
  // column were ignored.
  auto by_resource = order(List("?sort_by=fhir_resource&sort_order=asc&per_page=100"), "fhir_resource");
  EXPECT_EQ(by_resource, sorted(by_resource, true));
  EXPECT_EQ(by_resource.front(), "Observation");
  struct Case {
    std::string query;
    bool asc;
  };
  // An unknown column falls back to created_at but keeps the requested direction. Only the
  // lower-case asc sorts upwards; ASC counts as no direction and gives the default, newest first,
  // just as an empty query does.
  for (const Case& c : std::vector<Case>{{"?sort_by=nonsense;DROP&sort_order=asc", true},
                                         {"?sort_by=created_at&sort_order=ASC", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.query);
    // A page of 100 holds all 41 rows, so the order is checked over the complete list and not over
    // one page of it.
    auto times = order(List(c.query.empty() ? "?per_page=100" : c.query + "&per_page=100"), "created_at");
    ASSERT_EQ(times.size(), 41u);
    EXPECT_EQ(times, sorted(times, c.asc));
  }
}

}  // namespace
