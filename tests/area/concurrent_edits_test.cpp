// Two writers of one record at once, over real HTTP against the whole server
// and PostgreSQL: each edit that reads the record, applies its request and
// writes it back does so under the row's lock, so two partial edits sent
// together are both kept, round after round; two first opens of a visit's
// dental chart end with one chart.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;
using testsupport::HttpResponse;
using testsupport::Quote;
using testsupport::Str;

constexpr const char* kCentre = "0c0c0c0c-0000-4000-8000-00000000c001";
constexpr const char* kCaller = "0c0c0c0c-0000-4000-8000-0000000000aa";
constexpr const char* kRoleNurse = "00000000-0000-4000-9000-000000000004";  // a system role
// Enough rounds that two edits meet inside the read-apply-write window
// often; bounded, so the suite stays short on a slow machine.
constexpr int kRounds = 30;

class ConcurrentEditsTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer({{kCentre, "CCE", "Puskesmas Serentak"}}); }

  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kCaller, kCentre);
  }
  static HttpResponse Send(const std::string& method, const std::string& path, const std::string& body) {
    return srv->Json(method, path, body, Auth());
  }
  static std::string One(const std::string& sql, const std::vector<std::string>& args) {
    return testsupport::DbRow(*srv, sql, args);
  }

  // Sends both requests at once, each from its own thread released by one
  // latch; gives the two answers.
  static std::pair<HttpResponse, HttpResponse> AtOnce(const std::function<HttpResponse()>& a,
                                                      const std::function<HttpResponse()>& b) {
    std::latch go(1);
    HttpResponse ra, rb;
    std::thread ta([&] {
      go.wait();
      ra = a();
    });
    std::thread tb([&] {
      go.wait();
      rb = b();
    });
    go.count_down();
    ta.join();
    tb.join();
    return {std::move(ra), std::move(rb)};
  }

  // kRounds rounds of two edits of one record sent at once: both answer 200,
  // and stored(round) gives the two fields the edits wrote, which must both
  // be the round's.
  static void BothKept(const std::string& what, const std::function<std::string(int)>& path,
                       const std::function<std::string(int)>& first, const std::function<std::string(int)>& second,
                       const std::function<std::pair<std::string, std::string>(int)>& stored,
                       const std::function<std::pair<std::string, std::string>(int)>& expected) {
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto [a, b] =
          AtOnce([&] { return Send("PUT", path(i), first(i)); }, [&] { return Send("PUT", path(i), second(i)); });
      ASSERT_EQ(a.status, 200) << what << " round " << i << ": " << a.body;
      ASSERT_EQ(b.status, 200) << what << " round " << i << ": " << b.body;
      if (stored(i) != expected(i)) ++lost;
    }
    EXPECT_EQ(lost, 0) << what << ": an edit was lost in " << lost << " of " << kRounds << " rounds";
  }
};

TEST_F(ConcurrentEditsTest, TwoEditsOfAStaffAccountAreBothKept) {
  auto created = srv->Post("/api/v1/users",
                           "{\"username\":\"serentak\",\"email\":\"serentak@pkm.go.id\",\"password\":\"Secret#123\","
                           "\"full_name\":\"Nama Awal\",\"role_ids\":[" +
                               Quote(kRoleNurse) + "]}",
                           Auth());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(Data(Body(created)), "id");
  BothKept(
      "user", [&](int) { return "/api/v1/users/" + id; },
      [](int i) { return "{\"phone\":\"081234" + std::to_string(1000 + i) + "\"}"; },
      [](int i) { return "{\"full_name\":\"Nama " + std::to_string(i) + "\"}"; },
      [&](int) {
        return std::pair{One("SELECT COALESCE(phone, '') FROM users WHERE id = $1::uuid", {id}),
                         One("SELECT full_name FROM users WHERE id = $1::uuid", {id})};
      },
      [](int i) {
        return std::pair{"081234" + std::to_string(1000 + i), "Nama " + std::to_string(i)};
      });
  // The roles stay as they were: neither edit named them.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM user_roles WHERE user_id = $1::uuid", {id}), "1");
}

TEST_F(ConcurrentEditsTest, TwoEditsOfARoleAreBothKept) {
  auto created = srv->Post(
      "/api/v1/roles", R"({"code":"serentak","name":"Peran Awal","description":"awal","permission_ids":[]})", Auth());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(Data(Body(created)), "id");
  BothKept(
      "role", [&](int) { return "/api/v1/roles/" + id; },
      [](int i) { return "{\"name\":\"Peran " + std::to_string(i) + "\"}"; },
      [](int i) { return "{\"description\":\"uraian " + std::to_string(i) + "\"}"; },
      [&](int) {
        return std::pair{One("SELECT name FROM roles WHERE id = $1::uuid", {id}),
                         One("SELECT COALESCE(description, '') FROM roles WHERE id = $1::uuid", {id})};
      },
      [](int i) {
        return std::pair{"Peran " + std::to_string(i), "uraian " + std::to_string(i)};
      });
}

TEST_F(ConcurrentEditsTest, TwoEditsOfARegisterRecordAreBothKept) {
  // Through the register frame: MTBS keeps klasifikasi and tindakan when an
  // edit leaves them out.
  auto v = testsupport::SeedVisitWithRecord(*srv, kCentre, "CCE-MTBS");
  auto created = Send("POST", "/api/v1/mtbs",
                      R"({"medical_record_id":")" + v.medical_record + R"(","visit_id":")" + v.visit + "\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(Data(Body(created)), "id");
  BothKept(
      "MTBS assessment", [&](int) { return "/api/v1/mtbs/" + id; },
      [](int i) { return "{\"klasifikasi\":\"K" + std::to_string(i) + "\"}"; },
      [](int i) { return "{\"tindakan\":\"T" + std::to_string(i) + "\"}"; },
      [&](int) {
        return std::pair{One("SELECT COALESCE(klasifikasi, '') FROM mtbs_assessments WHERE id = $1::uuid", {id}),
                         One("SELECT COALESCE(tindakan, '') FROM mtbs_assessments WHERE id = $1::uuid", {id})};
      },
      [](int i) {
        return std::pair{"K" + std::to_string(i), "T" + std::to_string(i)};
      });
}

TEST_F(ConcurrentEditsTest, TwoEditsOfALabOrderAreBothKept) {
  auto v = testsupport::SeedVisitWithRecord(*srv, kCentre, "CCE-LAB");
  const std::string hb = One("SELECT id::text FROM lab_tests WHERE code = $1", {"HB"});
  auto created =
      Send("POST", "/api/v1/laboratory/orders", R"({"visit_id":")" + v.visit + R"(","lab_test_ids":[")" + hb + "\"]}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(Data(Body(created)), "id");
  auto status = [](int i) { return std::string(i % 2 == 0 ? "in_progress" : "specimen_collected"); };
  BothKept(
      "lab order", [&](int) { return "/api/v1/laboratory/orders/" + id; },
      [&](int i) { return "{\"status\":\"" + status(i) + "\"}"; },
      [](int i) { return "{\"notes\":\"catatan " + std::to_string(i) + "\"}"; },
      [&](int) {
        return std::pair{One("SELECT status FROM lab_orders WHERE id = $1::uuid", {id}),
                         One("SELECT COALESCE(notes, '') FROM lab_orders WHERE id = $1::uuid", {id})};
      },
      [&](int i) {
        return std::pair{status(i), "catatan " + std::to_string(i)};
      });
}

TEST_F(ConcurrentEditsTest, TwoFirstOpensOfADentalChartMakeOneChart) {
  for (int i = 0; i < kRounds / 2; ++i) {
    auto v = testsupport::SeedVisitWithRecord(*srv, kCentre, "CCE-DENT-" + std::to_string(i));
    const std::string path = "/api/v1/odontograms/visit/" + v.visit;
    auto [a, b] = AtOnce([&] { return srv->Get(path, Auth()); }, [&] { return srv->Get(path, Auth()); });
    ASSERT_EQ(a.status, 200) << "round " << i << ": " << a.body;
    ASSERT_EQ(b.status, 200) << "round " << i << ": " << b.body;
    EXPECT_EQ(Str(Data(Body(a)), "id"), Str(Data(Body(b)), "id")) << "round " << i;
    EXPECT_EQ(One("SELECT COUNT(*)::text FROM odontograms WHERE visit_id = $1::uuid", {v.visit}), "1");
    EXPECT_EQ(One("SELECT COUNT(*)::text FROM teeth t JOIN odontograms o ON o.id = t.odontogram_id"
                  " WHERE o.visit_id = $1::uuid",
                  {v.visit}),
              "52");
  }
}

}  // namespace
