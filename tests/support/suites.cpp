/*
 * Runs one server for a whole suite and gives its tests their shared seeding, requests and checks.
 * Requests and queries go through the static srv, so StartServer must come before them, and
 * TearDownTestSuite ends their use. The clinical helpers create patients and visits with POST
 * requests, while the register helpers build a chain with the Seed functions, post bodies that
 * name its ids, and compare statuses, answers and table rows.
 */
#include "support/suites.hpp"

#include <boost/json.hpp>

#include <thread>

#include "support/api.hpp"

namespace testsupport {

void ServerTest::StartServer(std::initializer_list<CentreRow> centres) { StartServer({}, centres); }

void ServerTest::StartServer(const std::function<void(config::Config&)>& adjust,
                             std::initializer_list<CentreRow> centres) {
  // The true asks for a Redis that answers, so the constructor throws when it does not. srv then
  // stays null, and the delete in TearDownTestSuite does nothing.
  srv = new TestServer(true, adjust);
  for (const auto& c : centres) SeedCentre(*srv, c.id, c.code, c.name, c.type);
}

void ServerTest::TearDownTestSuite() {
  delete srv;
  srv = nullptr;
}

void ClinicalTest::SeedClinic(const char* centre, const char* poli, const std::string& name) {
  Exec("INSERT INTO polis (id, puskesmas_id, code, name) VALUES ($1, $2, 'UMUM', $3)", {poli, centre, name});
}

namespace {
// The id in the answer of a creation, which must be a 201.
std::string CreatedId(const HttpResponse& res) {
  // An ASSERT would not compile here, as gtest's fatal checks need a function that returns void.
  EXPECT_EQ(res.status, 201) << res.body;
  return Str(Data(Body(res)), "id");
}
}  // namespace

std::string ClinicalTest::RegisterPatient(const std::vector<std::string>& auth, const std::string& name,
                                          const std::string& address) {
  return CreatedId(
      srv->Post("/api/v1/patients", R"({"full_name":)" + Quote(name) + R"(,"address":)" + Quote(address) + "}", auth));
}

std::string ClinicalTest::RegisterVisit(const std::vector<std::string>& auth, const std::string& patient,
                                        const std::string& poli) {
  return CreatedId(
      srv->Post("/api/v1/visits", R"({"patient_id":)" + Quote(patient) + R"(,"poli_id":)" + Quote(poli) + "}", auth));
}

void ClinicalTest::Exec(const std::string& sql, const std::vector<std::string>& args) { DbExec(*srv, sql, args); }

std::string ClinicalTest::One(const std::string& sql) { return DbRow(*srv, sql); }

std::string ClinicalTest::One(const std::string& sql, const std::string& arg) { return DbRow(*srv, sql, {arg}); }

int64_t ClinicalTest::Count(const std::string& sql, const std::string& arg) {
  const std::string v = One(sql, arg);
  // -1 keeps a missing row apart from a count of 0. Text that does not begin with a number makes
  // stoll throw.
  return v == "<none>" ? -1 : std::stoll(v);
}

void RegisterTest::StartRegister(const std::string& tag, const char* centre_a, const char* centre_b) {
  tag_ = tag;
  // CentreRow holds bare pointers, so both codes need a named string that lives until StartServer
  // returns.
  const std::string a = tag + "-A", b = tag + "-B";
  StartServer({{centre_a, a.c_str(), "Puskesmas A"}, {centre_b, b.c_str(), "Puskesmas B"}});
}

std::vector<std::string> RegisterTest::Auth(const char* centre) {
  return StaffHeaders(srv->Config(), std::vector<std::string>{"medical_records:read", "medical_records:write"}, kUser,
                      centre);
}

RegisterTest::Chain RegisterTest::Make(const char* centre, bool with_visit) {
  // Shared by both centres and never reset, so each chain gets a new number: with the tag "X" the
  // first patients are "X-1" and "X-2".
  static int n = 0;
  Chain c;
  c.patient = SeedPatient(*srv, centre, tag_ + "-" + std::to_string(++n), "Pasien " + tag_);
  c.visit = SeedVisit(*srv, centre, c.patient);
  // The visit exists even when with_visit is false; only the participant is left without it.
  c.participant = SeedParticipant(*srv, centre, c.patient, with_visit ? c.visit : "");
  return c;
}

std::string RegisterTest::Ids(const Chain& c) {
  return R"("visit_id":")" + c.visit + R"(","participant_id":")" + c.participant + "\"";
}

void RegisterTest::ExpectPosts(const char* centre, const std::string& path, const std::vector<Post>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = srv->Post(path, k.body, Auth(centre));
    EXPECT_EQ(res.status, k.status);
    // The whole text is compared, so member order and spacing in the answer count too.
    EXPECT_EQ(res.body, k.answer);
  }
}

void RegisterTest::ExpectReads(const char* centre, const std::string& path, const std::vector<Read>& reads) {
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto res = srv->Get(path + "/visit/" + r.visit, Auth(centre));
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.answer);
  }
}

void RegisterTest::ExpectNoOverwriteFromB(const char* centre_b, const std::string& path, const std::string& table,
                                          const Chain& a, const std::string& member) {
  // With a participant of centre B's own, the visit is the only id in the body that belongs to the
  // other centre.
  Chain b = Make(centre_b);
  // table is one of the test's own constants, never input.
  const std::string row = "SELECT row_to_json(t)::text FROM " + table + " t WHERE visit_id = $1";
  // row_to_json writes every column, so a change to any of them shows. The record of a must be
  // saved before this call.
  const std::string before = DbText(*srv, row, {a.visit});
  auto res =
      srv->Post(path, R"({"visit_id":")" + a.visit + R"(","participant_id":")" + b.participant + "\"," + member + "}",
                Auth(centre_b));
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(DbText(*srv, row, {a.visit}), before);
}

void RegisterTest::ExpectConcurrentSavesLeaveOneRow(const char* centre, const std::string& path,
                                                    const std::string& table, const std::string& visit,
                                                    const std::function<std::string(int)>& body) {
  constexpr int kN = 8;
  std::vector<long> status(kN);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that no longer grows, so no lock is needed. The
  // index is captured by value because the loop goes on changing it; body runs on several threads
  // at once.
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] { status[i] = srv->Post(path, body(i), Auth(centre)).status; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) EXPECT_EQ(status[i], 200) << i;
  EXPECT_EQ(DbText(*srv, "SELECT COUNT(*) FROM " + table + " WHERE visit_id = $1", {visit}), "1");
}

}  // namespace testsupport
