// The health-centre registry over real HTTP against the whole server and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// The suite reads this centre and sends it just one update, which is refused for its body, so the
// seeded values stay as the first test expects them.
constexpr const char* kFirstCentre = "00000000-0000-4000-8000-000000000001";

// Gives both permissions unless told otherwise; the tests of a single right pass their own list.
std::vector<std::string> Auth(testsupport::TestServer& srv,
                              std::vector<std::string> perms = {"puskesmas:read", "puskesmas:write"}) {
  return {Bearer(StaffToken(srv.Config(), perms))};
}

// Code and name are serialized, so quotes in them are escaped. The extra text is pasted in raw: it
// must be finished JSON members without a leading comma, for example "phone":"1". The type is
// fixed, so a body without extras still carries the three fields these tests treat as the minimum.
std::string CentreBody(const std::string& code, const std::string& name, const std::string& extra = "") {
  std::string b = "{\"code\":" + json::serialize(json::value(code)) +
                  ",\"name\":" + json::serialize(json::value(name)) + ",\"type\":\"Non Rawat Inap\"";
  if (!extra.empty()) b += "," + extra;
  return b + "}";
}

// A time that cannot be parsed is recorded as a failure and replaced by a default Time, so the
// caller's comparison still runs instead of reading an empty optional.
platform::Time TimeOf(const json::value& data, const char* key) {
  auto t = platform::Time::ParseRFC3339(std::string(data.at(key).as_string()));
  EXPECT_TRUE(t.has_value());
  return t.value_or(platform::Time{});
}

// The tests share one server and keep apart by the codes they use, such as PKM-CRT, PKM-UNQ and
// PKM-UPD. As codes are unique whatever their case, a new test needs a prefix of its own.
class PuskesmasTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  // Returns the data part of the answer as a value of its own, so that it outlives the parsed
  // document and can be compared with later answers.
  static json::value Create(const std::string& body) {
    auto res = srv->Post("/api/v1/puskesmas", body, Auth(*srv));
    EXPECT_EQ(res.status, 201) << res.body;
    return json::parse(res.body).at("data");
  }
};

TEST_F(PuskesmasTest, FirstCentreIsSeeded) {
  // Asks with the read permission alone, which must be enough for a single centre.
  auto res = srv->Get(std::string("/api/v1/puskesmas/") + kFirstCentre, Auth(*srv, {"puskesmas:read"}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Puskesmas retrieved");
  EXPECT_EQ(doc.at("data").at("id"), kFirstCentre);
  EXPECT_EQ(doc.at("data").at("name"), "Puskesmas Dago");
  EXPECT_EQ(doc.at("data").at("province_code"), "32");
  EXPECT_EQ(doc.at("data").at("is_active"), true);
  // The website is NULL and left out.
  EXPECT_FALSE(doc.at("data").as_object().contains("website"));
}

TEST_F(PuskesmasTest, CreateStoresTheGivenFields) {
  // The phone is sent empty and fields such as email are not sent, to show that the two are
  // treated differently.
  auto res = srv->Post("/api/v1/puskesmas",
                       CentreBody("PKM-CRT-01", "Puskesmas Cibeunying",
                                  "\"address\":\"Jl. Cikutra No. 1\",\"latitude\":-6.9,\"longitude\":107.65,"
                                  "\"phone\":\"\",\"is_active\":true"),
                       Auth(*srv));
  ASSERT_EQ(res.status, 201) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Puskesmas created");
  const auto& d = doc.at("data");
  // Fields in the record's order; absent optional fields are left out, an
  // empty phone is kept.
  EXPECT_NE(res.body.find("\"code\":\"PKM-CRT-01\",\"name\":\"Puskesmas Cibeunying\",\"type\":\"Non Rawat Inap\","
                          "\"address\":\"Jl. Cikutra No. 1\",\"latitude\":-6.9,\"longitude\":107.65,\"phone\":\"\","
                          "\"is_active\":true,\"created_at\":"),
            std::string::npos)
      << res.body;
  // The times come from the server, so the test can only require that created_at is set and that
  // updated_at starts out equal to it.
  EXPECT_FALSE(TimeOf(d, "created_at").IsZero());
  EXPECT_EQ(d.at("created_at"), d.at("updated_at"));

  auto got = srv->Get("/api/v1/puskesmas/" + std::string(d.at("id").as_string()), Auth(*srv));
  ASSERT_EQ(got.status, 200);
  // The answer to the create and a later read must agree in every field, the two times included,
  // so the create may not report values that differ from the stored ones.
  EXPECT_EQ(json::parse(got.body).at("data"), d);

  // Without is_active the centre is stored inactive.
  auto inactive = Create(CentreBody("PKM-CRT-02", "Puskesmas Sukajadi"));
  EXPECT_EQ(inactive.at("is_active"), false);
}

TEST_F(PuskesmasTest, CodeIsUniqueWithoutRegardToCase) {
  auto first = Create(CentreBody("PKM-UNQ-A", "Puskesmas Unik A"));
  // Exists so that its code is taken when the first centre tries to move to it below.
  auto other = Create(CentreBody("PKM-UNQ-B", "Puskesmas Unik B"));

  // Only the case of the code differs; the name is new, so the refusal must come from the code.
  auto dup = srv->Post("/api/v1/puskesmas", CentreBody("pkm-unq-a", "Lain"), Auth(*srv));
  EXPECT_EQ(dup.status, 422);
  EXPECT_EQ(dup.body,
            "{\"success\":false,\"message\":\"Code already exists\",\"errors\":[{\"code\":\"VALIDATION_ERROR\","
            "\"message\":\"Code already exists\"}]}\n");

  // Keeping one's own code in another case is allowed; taking another's is not.
  std::string path = "/api/v1/puskesmas/" + std::string(first.at("id").as_string());
  // The check for a taken code has to leave out the row being updated, or no centre could be saved
  // under its own code.
  auto own = srv->Put(path, CentreBody("pkm-UNQ-a", "Puskesmas Unik A"), Auth(*srv));
  EXPECT_EQ(own.status, 200) << own.body;
  // The new spelling is stored as sent: uniqueness ignores case, but the code is not converted.
  EXPECT_EQ(json::parse(own.body).at("data").at("code"), "pkm-UNQ-a");
  auto clash = srv->Put(path, CentreBody("Pkm-Unq-B", "Puskesmas Unik A"), Auth(*srv));
  EXPECT_EQ(clash.status, 422);
  EXPECT_NE(clash.body.find("Code already exists"), std::string::npos);
  (void)other;
}

// Ten creates of one code at once (in several rounds, so that some pass the
// check together): one centre, the code answer for the others, never a 500.
// The same holds for updates of two centres to one new code.
TEST_F(PuskesmasTest, SimultaneousCreatesOfOneCodeMakeOneCentre) {
  const std::string taken =
      "{\"success\":false,\"message\":\"Code already exists\",\"errors\":[{\"code\":\"VALIDATION_ERROR\","
      "\"message\":\"Code already exists\"}]}\n";
  // Sends all the requests in parallel, one thread each, and returns the answers in the order of
  // the requests. The flag chooses PUT or POST for the whole batch.
  auto all_at_once = [](const std::vector<std::pair<std::string, std::string>>& requests, bool put) {
    // Sized in advance: every thread writes to its own element and the vector never grows, so no
    // lock is needed.
    std::vector<testsupport::HttpResponse> out(requests.size());
    // Counts one arrival per thread and lets them all go at the last. Without it the first request
    // could be finished before the last thread has even started, and nothing would collide.
    std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is captured by reference and lives until the joins below.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto& [path, body] = requests[i];
        out[i] = put ? srv->Put(path, body, Auth(*srv)) : srv->Post(path, body, Auth(*srv));
      });
    }
    // All threads must have ended before the answers are returned, and a std::thread destroyed
    // while joinable ends the program.
    for (auto& t : threads) t.join();
    return out;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A new code for each round; with the old one, the centre from the round before would make
    // every create fail.
    const std::string code = "PKM-RACE-" + std::to_string(round);
    std::vector<std::pair<std::string, std::string>> creates;
    for (int i = 0; i < 10; ++i) {
      // Half of them in small letters: the same code.
      std::string c = code;
      // The five odd requests send pkm-race-0 where the even ones send PKM-RACE-0. The unsigned
      // char parameter matters because tolower is undefined for negative values.
      if (i % 2) std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
      creates.emplace_back("/api/v1/puskesmas", CentreBody(c, "Puskesmas Balapan " + std::to_string(i)));
    }
    int created = 0;
    for (const auto& res : all_at_once(creates, false)) {
      if (res.status == 201) {
        ++created;
      } else {
        EXPECT_EQ(res.status, 422);
        EXPECT_EQ(res.body, taken);
      }
    }
    // Exactly one: zero would mean that the competing requests had all refused each other.
    EXPECT_EQ(created, 1);
    // Looks at the table and not just at the answers. Both sides are lowered, so a second row in
    // the other spelling would be counted.
    EXPECT_EQ(testsupport::DbRow(*srv, "SELECT count(*)::text FROM puskesmas WHERE LOWER(code) = LOWER($1)", {code}),
              "1");

    std::vector<std::pair<std::string, std::string>> updates;
    const std::string moved = "PKM-MOVED-" + std::to_string(round);
    for (int i = 0; i < 2; ++i) {
      // Both centres are made beforehand, one after the other and under different codes such as
      // PKM-MOVE-0-0 and PKM-MOVE-0-1. The race is then only about moving both to PKM-MOVED-0.
      auto centre = Create(CentreBody("PKM-MOVE-" + std::to_string(round) + "-" + std::to_string(i), "Pindah"));
      updates.emplace_back("/api/v1/puskesmas/" + std::string(centre.at("id").as_string()),
                           CentreBody(moved, "Pindah"));
    }
    int updated = 0;
    for (const auto& res : all_at_once(updates, true)) {
      if (res.status == 200) {
        ++updated;
      } else {
        EXPECT_EQ(res.status, 422);
        EXPECT_EQ(res.body, taken);
      }
    }
    // One centre gets the new code and the other is told that it is taken, the same outcome as for
    // the creates.
    EXPECT_EQ(updated, 1);
  }
}

TEST_F(PuskesmasTest, UpdateReplacesEveryFieldAndRefreshesUpdatedAt) {
  // Fills phone, head_nip and is_active, which the update leaves out, and email, which it changes,
  // so that clearing and replacing can both be seen.
  auto created = Create(CentreBody("PKM-UPD-01", "Puskesmas Lama",
                                   "\"phone\":\"022-111\",\"email\":\"lama@example.id\",\"is_active\":true,"
                                   "\"head_nip\":\"198001012006041001\""));
  std::string path = "/api/v1/puskesmas/" + std::string(created.at("id").as_string());

  // An update is a full replacement, so a client that wants to keep a field has to send it again.
  auto res = srv->Put(path, CentreBody("PKM-UPD-01", "Puskesmas Baru", "\"email\":\"baru@example.id\""), Auth(*srv));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc.at("message"), "Puskesmas updated");
  const auto& d = doc.at("data");
  EXPECT_EQ(d.at("id"), created.at("id"));
  EXPECT_EQ(d.at("name"), "Puskesmas Baru");
  EXPECT_EQ(d.at("email"), "baru@example.id");
  // Left out of the body: cleared and false.
  EXPECT_FALSE(d.as_object().contains("phone"));
  EXPECT_FALSE(d.as_object().contains("head_nip"));
  EXPECT_EQ(d.at("is_active"), false);
  EXPECT_EQ(d.at("created_at"), created.at("created_at"));
  // Strictly later, and compared as times rather than as text. created_at, checked above, must not
  // move with it.
  EXPECT_LT(TimeOf(created, "updated_at"), TimeOf(d, "updated_at"));

  // The answer shows what is stored, the fresh updated_at included.
  auto got = srv->Get(path, Auth(*srv));
  EXPECT_EQ(json::parse(got.body).at("data"), d);
}

TEST_F(PuskesmasTest, NotFoundAndBadInput) {
  const std::string missing = "/api/v1/puskesmas/3f6b2a1c-7d8e-4f90-a1b2-c3d4e5f60718";
  const std::string not_found =
      "{\"success\":false,\"message\":\"Puskesmas not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
      "\"Puskesmas not found\"}]}\n";
  auto get = srv->Get(missing, Auth(*srv));
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, not_found);
  // The body is valid, so the 404 can only come from the id.
  auto put = srv->Put(missing, CentreBody("PKM-NONE", "Tidak Ada"), Auth(*srv));
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.body, not_found);

  // This answer and the one for a bad body have no errors array, unlike the 404 and 422 answers.
  const std::string invalid_id = "{\"success\":false,\"message\":\"Invalid puskesmas ID\"}\n";
  EXPECT_EQ(srv->Get("/api/v1/puskesmas/not-a-uuid", Auth(*srv)).body, invalid_id);
  // Id and body are both broken here, and the answer speaks of the id: it is checked before the
  // body is read.
  auto bad_put = srv->Put("/api/v1/puskesmas/not-a-uuid", "{not json", Auth(*srv));
  EXPECT_EQ(bad_put.status, 400);
  EXPECT_EQ(bad_put.body, invalid_id);

  const std::string bad_body = "{\"success\":false,\"message\":\"Invalid request body\"}\n";
  EXPECT_EQ(srv->Post("/api/v1/puskesmas", "{not json", Auth(*srv)).body, bad_body);
  // A latitude of the wrong JSON type makes the body unreadable as a whole. It does not reach the
  // field validation, which would answer with 422 and name the field.
  EXPECT_EQ(srv->Post("/api/v1/puskesmas", CentreBody("PKM-X", "X", "\"latitude\":\"south\""), Auth(*srv)).body,
            bad_body);
  // Valid JSON, but an array instead of an object, gets the same answer as text that is not JSON.
  EXPECT_EQ(srv->Put(std::string("/api/v1/puskesmas/") + kFirstCentre, "[1]", Auth(*srv)).body, bad_body);

  // Two faults in one body: a code of 21 characters, which breaks its max rule, and no name. Both
  // must be reported in the same answer, so validation may not stop at the first.
  auto invalid =
      srv->Post("/api/v1/puskesmas", "{\"code\":\"" + std::string(21, 'C') + "\",\"type\":\"x\"}", Auth(*srv));
  EXPECT_EQ(invalid.status, 422);
  EXPECT_NE(invalid.body.find("\"message\":\"Validation failed\""), std::string::npos);
  EXPECT_NE(invalid.body.find("\"field\":\"code\",\"code\":\"max\""), std::string::npos) << invalid.body;
  EXPECT_NE(invalid.body.find("\"field\":\"name\",\"code\":\"required\""), std::string::npos) << invalid.body;

  // The permission codes.
  EXPECT_EQ(srv->Get("/api/v1/puskesmas", Auth(*srv, {"puskesmas:write"})).status, 403);
  EXPECT_EQ(srv->Post("/api/v1/puskesmas", CentreBody("PKM-P", "P"), Auth(*srv, {"puskesmas:read"})).status, 403);
}

// The list runs on a server of its own, so it sees only the seeded centre
// and the rows made here.
class PuskesmasListTest : public testsupport::ServerTest {
 protected:
  // Adds five centres to the seeded one, which gives the six rows that every total below relies
  // on. One more row here changes most of the expected lists.
  static void SetUpTestSuite() {
    StartServer();
    struct Row {
      const char* code;
      const char* name;
      bool active;
    };
    // Chosen for the filters: PKM-123 and PKM-1X3 differ in one character, the clinic's name lacks
    // the word Puskesmas, and two rows are inactive. They are created in another order than their
    // codes sort, so sorting by created_at gives a list of its own.
    const Row rows[] = {
        {"PKM-123", "Puskesmas Arcamanik", true},   {"PKM-456", "Puskesmas Babakan", false},
        {"PKM-1X3", "Puskesmas Cicendo", true},     {"PKM-789", "Puskesmas Garuda", true},
        {"KLN-001", "Klinik Pratama Ujung", false},
    };
    for (const auto& r : rows) {
      auto res = srv->Post("/api/v1/puskesmas",
                           CentreBody(r.code, r.name, std::string("\"is_active\":") + (r.active ? "true" : "false")),
                           Auth(*srv));
      // ASSERT works here because the function returns void; it leaves at the first failure, and
      // the later rows are then not created.
      ASSERT_EQ(res.status, 201) << res.body;
    }
  }
  // The codes in the order of the list stand for the rows, while the raw body is kept for a
  // comparison of the exact text.
  struct Page {
    std::vector<std::string> codes;
    json::value meta;
    std::string body;
  };
  // Uses the read permission alone, so the whole list suite also shows that listing needs no more
  // than that.
  static Page List(const std::string& query) {
    auto res = srv->Get("/api/v1/puskesmas" + query, Auth(*srv, {"puskesmas:read"}));
    EXPECT_EQ(res.status, 200) << res.body;
    Page p;
    p.body = res.body;
    auto doc = json::parse(res.body);
    EXPECT_EQ(doc.at("message"), "Puskesmas retrieved");
    for (const auto& d : doc.at("data").as_array()) p.codes.push_back(std::string(d.at("code").as_string()));
    p.meta = doc.at("meta");
    return p;
  }
};

using Codes = std::vector<std::string>;

TEST_F(PuskesmasListTest, FiltersAndSorting) {
  struct Case {
    const char* query;
    Codes codes;
  };
  // By code, P3273230101 comes before the PKM codes because the digit 3 sorts before K. DESC is
  // taken in capitals too, but "descending" is not recognised and leaves the order ascending. The
  // search for 1_3 finds 123 and 1X3; the seeded code has no 1 followed two places later by a 3.
  const Case cases[] = {
      // By name, ascending, by default.
      {"", {"KLN-001", "PKM-123", "PKM-456", "PKM-1X3", "P3273230101", "PKM-789"}},
      {"?sort_order=desc", {"PKM-789", "P3273230101", "PKM-1X3", "PKM-456", "PKM-123", "KLN-001"}},
      {"?sort_by=code&sort_order=DESC", {"PKM-789", "PKM-456", "PKM-1X3", "PKM-123", "P3273230101", "KLN-001"}},
      {"?sort_by=code&sort_order=descending", {"KLN-001", "P3273230101", "PKM-123", "PKM-1X3", "PKM-456", "PKM-789"}},
      // A column outside the accepted keys sorts by name.
      {"?sort_by=address", {"KLN-001", "PKM-123", "PKM-456", "PKM-1X3", "P3273230101", "PKM-789"}},
      {"?sort_by=name;DROP%20TABLE%20puskesmas",
       {"KLN-001", "PKM-123", "PKM-456", "PKM-1X3", "P3273230101", "PKM-789"}},
      {"?sort_by=created_at", {"P3273230101", "PKM-123", "PKM-456", "PKM-1X3", "PKM-789", "KLN-001"}},
      // Name or code, without regard to case.
      {"?search=GARUDA", {"PKM-789"}},
      {"?search=pkm-4", {"PKM-456"}},
      // An underscore matches any one character.
      {"?search=1_3&sort_by=code", {"PKM-123", "PKM-1X3"}},
      {"?is_active=true&search=pkm", {"PKM-123", "PKM-1X3", "PKM-789"}},
      {"?is_active=F", {"KLN-001", "PKM-456"}},
      {"?is_active=0&search=Babakan", {"PKM-456"}},
      // Not one of the boolean words: no filter.
      {"?is_active=yes&search=Puskesmas", {"PKM-123", "PKM-456", "PKM-1X3", "P3273230101", "PKM-789"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto page = List(tc.query);
    // Compares the order as well as the members, which is how the sorting cases are checked.
    EXPECT_EQ(page.codes, tc.codes);
    // Holds because at most six rows match and the default page takes 20; with a smaller page the
    // total would exceed the codes returned.
    EXPECT_EQ(page.meta.at("total"), static_cast<int64_t>(tc.codes.size()));
  }
}

TEST_F(PuskesmasListTest, Paging) {
  auto p2 = List("?page=2&per_page=2");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's argument at the comma.
  EXPECT_EQ(p2.codes, (Codes{"PKM-456", "PKM-1X3"}));
  // By name the six rows pair up as KLN-001 and PKM-123, PKM-456 and PKM-1X3, P3273230101 and
  // PKM-789, so page 2 is the middle pair and there are 6 / 2 = 3 pages.
  EXPECT_EQ(json::serialize(p2.meta), R"({"page":2,"per_page":2,"total":6,"total_pages":3})");

  // Six rows at four a page fill two pages, so page 3 lies past the end. That is no error: the
  // list is empty, and meta repeats the page asked for with the true totals.
  auto last = List("?page=3&per_page=4");
  EXPECT_TRUE(last.codes.empty());
  EXPECT_EQ(json::serialize(last.meta), R"({"page":3,"per_page":4,"total":6,"total_pages":2})");

  // A per_page of 500 is cut to 100 and page 0 becomes 1; meta reports the values used, not those
  // sent.
  auto capped = List("?per_page=500&page=0");
  EXPECT_EQ(capped.codes.size(), 6u);
  EXPECT_EQ(json::serialize(capped.meta), R"({"page":1,"per_page":100,"total":6,"total_pages":1})");

  // With no match the data is an empty array, not null, and total_pages is 1. The activities list
  // of the special programmes answers 0 in the same case, so the two should not be made to share
  // one expectation.
  auto none = List("?search=tidak-ada");
  EXPECT_EQ(none.body,
            "{\"success\":true,\"message\":\"Puskesmas retrieved\",\"data\":[],\"meta\":{\"page\":1,\"per_page\":20,"
            "\"total\":0,\"total_pages\":1}}\n");
}

}  // namespace
