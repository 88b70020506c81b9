// The audit trail over real HTTP: what the staff recorder writes, the list
// with its filters, sort keys, paging and health-centre scope, and a graceful
// stop under load that loses no entry.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/uuid.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::StaffToken;
using namespace std::chrono_literals;
namespace db = platform::db;

namespace {

// Fresh random ids keep the rows of one test apart from those of the others, which share the
// audit_logs table of one server; that is what lets the tests expect exact counts.
std::string NewID() { return platform::Uuid::New().String(); }

// Runs a counting query whose single argument is bound as $1. A query error is recorded as a test
// failure without ending the test, and the result is then -1, as it is when no row comes back, so
// it can't be mistaken for a count of zero.
int64_t Count(const testsupport::TestServer& srv, const std::string& sql, const std::string& arg) {
  auto bg = platform::Context::Background();
  auto r = srv.DB()->Pool->QueryRow(*bg, sql, arg);
  EXPECT_TRUE(r) << r.error().Text();
  return r && *r ? (*r)->Get<int64_t>(0) : -1;
}

// The recorder writes off the request path: wait for the rows to arrive.
int64_t WaitForCount(const testsupport::TestServer& srv, const std::string& sql, const std::string& arg, int64_t want) {
  // The steady clock keeps the ten seconds true even if the wall clock is set meanwhile.
  auto until = std::chrono::steady_clock::now() + 10s;
  int64_t n = Count(srv, sql, arg);
  // The loop ends at `want` or more, so the caller must compare the result for equality to notice
  // a surplus. At the deadline the last count is returned instead of failing here, and the
  // caller's assertion then shows how many rows did arrive.
  while (n < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    n = Count(srv, sql, arg);
  }
  return n;
}

// The tests of this suite share one server, started once, and with it one audit_logs table that is
// not emptied between them. Each test therefore has to narrow what it reads, by a fresh centre or
// by a resource type of its own.
class AuditTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
};

// ---------------------------------------------------------------- the recorder

TEST_F(AuditTest, RecorderWritesOneEntryPerAnsweredStaffRequest) {
  // Both users belong to the same centre, so one count by centre covers all the cases, while the
  // separate user ids tell apart the two GETs that leave the same method and path.
  const std::string user = NewID(), denied_user = NewID(), centre = NewID();
  const std::string token = StaffToken(srv->Config(), std::vector<std::string>{"audit:read"}, user, centre);
  // A valid token with an empty permission list gets through authentication and is stopped at the
  // permission gate, which is the 403 case below.
  const std::string no_perm = StaffToken(srv->Config(), platform::List<std::string>::Empty(), denied_user, centre);

  // Not recorded: the statistics endpoint, and requests that authentication refuses.
  EXPECT_EQ(srv->Get("/api/v1/health/stats", {Bearer(token)}).status, 200);
  // The refused requests carry no usable token, hence no centre or user to look them up by. Their
  // made-up paths occur nowhere else, so the end of the test can search for them by path.
  EXPECT_EQ(srv->Get("/api/v1/audit-logs/refused-no-token").status, 401);
  EXPECT_EQ(srv->Get("/api/v1/audit-logs/refused-bad-token", {"Authorization: Bearer nope"}).status, 401);

  // The first fields say what to send, the later ones what the entry must hold. `path` is the
  // target without its query string. Fields left out at the end of an initializer keep their
  // defaults, so most cases expect no user agent.
  struct Case {
    std::string method, target, token;
    std::vector<std::string> headers;
    std::string path, action, resource_type, ip;
    std::string user_agent;  // empty: none sent
    long status = 0;         // filled from the answer
  };
  std::vector<Case> cases = {
      {"GET",
       "/api/v1/audit-logs?page=1&per_page=5",
       token,
       {},
       "/api/v1/audit-logs",
       "view",
       "audit-log",
       "127.0.0.1"},
      {"POST",
       "/api/v1/audit-logs",
       token,
       {"User-Agent: audit-test/1.0"},
       "/api/v1/audit-logs",
       "create",
       "audit-log",
       "127.0.0.1",
       "audit-test/1.0"},
      {"PUT",
       "/api/v1/audit-logs/1",
       token,
       {"X-Forwarded-For: 198.51.100.7"},
       "/api/v1/audit-logs/1",
       "update",
       "audit-log",
       "198.51.100.7"},
      {"PATCH",
       "/api/v1/audit-logs/2",
       token,
       {"X-Forwarded-For: 198.51.100.7, 127.0.0.1"},
       "/api/v1/audit-logs/2",
       "update",
       "audit-log",
       "198.51.100.7"},
      {"DELETE", "/api/v1/audit-logs/3", token, {}, "/api/v1/audit-logs/3", "delete", "audit-log", "127.0.0.1"},
      // A user agent that is not UTF-8 still leaves its entry.
      {"DELETE",
       "/api/v1/audit-logs/4",
       token,
       {"User-Agent: bad \xff agent"},
       "/api/v1/audit-logs/4",
       "delete",
       "audit-log",
       "127.0.0.1",
       "bad \xef\xbf\xbd agent"},
      {"PURGE", "/api/v1/audit-logs", token, {}, "/api/v1/audit-logs", "unknown", "audit-log", "127.0.0.1"},
      // Routed to the statistics endpoint, but the path is not the skipped one.
      {"GET", "/api/v1/health/stats/", token, {}, "/api/v1/health/stats/", "view", "health", "127.0.0.1"},
      // Refused by the permission gate after the recorder: recorded with 403.
      {"GET", "/api/v1/audit-logs?x=1", no_perm, {}, "/api/v1/audit-logs", "view", "audit-log", "127.0.0.1"},
  };
  for (auto& c : cases) {
    testsupport::HttpRequest req{c.method, c.target, c.method == "POST" || c.method == "PUT" ? "{}" : "", c.headers};
    req.headers.push_back(Bearer(c.token));
    // The answer's status becomes the expected value for the entry, so the cases needn't know what
    // each route returns, only that trail and client agree. A status of 0 means that no answer
    // came.
    c.status = srv->Do(req).status;
    EXPECT_NE(c.status, 0) << c.method << " " << c.target;
  }
  // These three are pinned because their cases depend on them: a list that works, the statistics
  // endpoint reached through a trailing slash, and the refusal by permission.
  EXPECT_EQ(cases[0].status, 200);
  EXPECT_EQ(cases[7].status, 200);
  EXPECT_EQ(cases[8].status, 403);

  const std::string by_centre = "SELECT COUNT(*) FROM audit_logs WHERE puskesmas_id = $1";
  ASSERT_EQ(WaitForCount(*srv, by_centre, centre, 9), 9);

  auto bg = platform::Context::Background();
  // The checks below address the columns by position, 0 for method up to 13 for error_message, so
  // a column added in the middle shifts them all.
  auto rows = srv->DB()->Pool->Query(*bg,
                                     "SELECT method, path, action, resource_type, ip_address, user_agent, status_code, "
                                     "user_id::text, puskesmas_id::text, resource_id, old_values, new_values, "
                                     "metadata, error_message FROM audit_logs WHERE puskesmas_id = $1",
                                     centre);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 9u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each case has its own method, path and user (the two list GETs differ by user).
    std::vector<platform::db::Row> same;
    // Rows are matched by content because the query has no ORDER BY. Collecting all the matches,
    // not just the first, exposes a request that was recorded twice.
    for (auto row : *rows)
      if (row.Get<std::string>(0) == c.method && row.Get<std::string>(1) == c.path &&
          row.Get<std::string>(7) == (c.token == token ? user : denied_user))
        same.push_back(row);
    ASSERT_EQ(same.size(), 1u);
    const platform::db::Row* found = &same[0];
    EXPECT_EQ(found->Get<std::string>(2), c.action);
    EXPECT_EQ(found->Get<std::string>(3), c.resource_type);
    EXPECT_EQ(found->Get<std::string>(4), c.ip);
    // A missing user agent has to be stored as NULL and not as an empty string; the next check
    // then expects that NULL to read as "".
    EXPECT_EQ(found->IsNull(5), c.user_agent.empty());
    EXPECT_EQ(found->Get<std::string>(5), c.user_agent);
    EXPECT_EQ(found->Get<int64_t>(6), c.status);
    EXPECT_EQ(found->Get<std::string>(8), centre);
    // Columns 9 to 13 are resource_id, old_values, new_values, metadata and error_message. They
    // stay NULL even for a path that ends in an id, such as /api/v1/audit-logs/3, and for the
    // refused request.
    for (int col = 9; col <= 13; ++col) EXPECT_TRUE(found->IsNull(col)) << col;
  }

  // One writer stores entries in the order they were queued, so the refused
  // and skipped requests made first would be in the table by now.
  for (const char* path :
       {"/api/v1/health/stats", "/api/v1/audit-logs/refused-no-token", "/api/v1/audit-logs/refused-bad-token"})
    EXPECT_EQ(Count(*srv, "SELECT COUNT(*) FROM audit_logs WHERE path = $1", path), 0) << path;
}

// ---------------------------------------------------------------- the list

struct Fixture {
  // The ids are random, so the cases speak of entries by short names and `ids` translates them
  // when answers are compared.
  std::string centre = NewID(), other_centre = NewID();
  std::string ua = NewID(), ub = NewID(), r1 = NewID();
  std::map<std::string, std::string> ids;  // name -> id
};

// Writes straight to the table, past the recorder, because the tests need to choose created_at and
// the centre themselves. The assertion at the end leaves only this function, so the calling test
// goes on after a failed insert.
void Insert(const testsupport::TestServer& srv, Fixture& f, const std::string& name,
            const std::optional<std::string>& centre, const std::string& user, const std::string& action,
            const std::string& type, const std::optional<std::string>& resource, const std::string& at, int status) {
  auto bg = platform::Context::Background();
  std::string id = NewID();
  f.ids[name] = id;
  auto r = srv.DB()->Pool->Exec(*bg,
                                "INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, "
                                "resource_id, status_code, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                                id, centre, user, action, type, resource, status, at);
  ASSERT_TRUE(r) << r.error().Text();
}

// Keeps the order of the answer, so comparing with a list of ids checks the sorting too. A body
// without a "data" array throws, which fails the test.
std::vector<std::string> DataIDs(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.at("data").as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

TEST_F(AuditTest, ListFiltersSortsAndPages) {
  Fixture f;
  // The five rows are built so that the sort keys have no ties: by action they run approve,
  // create, delete, update, view (a5, a1, a4, a3, a2), by type bed, lab, patient, prescription,
  // visit (a4, a5, a1, a3, a2). a2 lies exactly at midnight, which tests that date_from includes
  // its first instant.
  Insert(*srv, f, "a1", f.centre, f.ua, "create", "patient", f.r1, "2024-03-10T08:00:00Z", 201);
  Insert(*srv, f, "a2", f.centre, f.ub, "view", "visit", std::nullopt, "2024-03-11T00:00:00Z", 200);
  Insert(*srv, f, "a3", f.centre, f.ua, "update", "prescription", f.r1, "2024-03-11T09:30:00Z", 200);
  Insert(*srv, f, "a4", f.centre, f.ub, "delete", "bed", std::nullopt, "2024-03-12T10:00:00Z", 204);
  Insert(*srv, f, "a5", f.centre, f.ua, "approve", "lab", std::nullopt, "2024-03-13T23:59:59Z", 200);
  // Neither of these is listed to the centre.
  Insert(*srv, f, "n1", std::nullopt, f.ua, "create_kb_assessment", "kb", std::nullopt, "2024-03-11T12:00:00Z", 0);
  // Both foreign rows belong to user ua, so a filter on that user returning three entries, not
  // five, shows that the centre still applies alongside the filters.
  Insert(*srv, f, "b1", f.other_centre, f.ua, "view", "patient", std::nullopt, "2024-03-11T12:00:00Z", 200);

  // The caller's own list requests are recorded for the same centre, now:
  // the cases bound the dates before today to leave them out.
  const std::string caller = NewID();
  const std::string token = StaffToken(srv->Config(), std::vector<std::string>{"audit:read"}, caller, f.centre);
  const std::string upto = "date_to=2024-12-31";

  // `total` counts the matches over all pages, while `want` holds only the page asked for.
  struct Case {
    std::string query;
    std::vector<std::string> want;  // names, in order
    int64_t total, page = 1, per_page = 20, total_pages = 1;
  };
  const std::vector<std::string> newest = {"a5", "a4", "a3", "a2", "a1"};
  const std::vector<std::string> oldest = {"a1", "a2", "a3", "a4", "a5"};
  // Only "asc", in any letter case, turns the order round; "ascending" does not. Unusable values
  // are ignored instead of refused: a malformed id or an impossible date such as 2024-02-30 leaves
  // the list as if it were not given. With date_to=11-03-2024 no upper bound remains, so that case
  // filters by user to keep out the caller's own entries. Five rows at two per page make three
  // pages; page 9 is empty yet still reports total 5, and no match at all still reports one page.
  std::vector<Case> cases = {
      {upto, newest, 5},
      {upto + "&sort_order=asc", oldest, 5},
      {upto + "&sort_order=ASC", oldest, 5},
      {upto + "&sort_order=aSc", oldest, 5},
      {upto + "&sort_order=ascending", newest, 5},
      {upto + "&sort_by=created_at&sort_order=asc", oldest, 5},
      {upto + "&sort_by=action&sort_order=asc", {"a5", "a1", "a4", "a3", "a2"}, 5},
      {upto + "&sort_by=action", {"a2", "a3", "a4", "a1", "a5"}, 5},
      {upto + "&sort_by=resource_type&sort_order=asc", {"a4", "a5", "a1", "a3", "a2"}, 5},
      {upto + "&sort_by=user_id&sort_order=asc", oldest, 5},  // not a key: created_at
      {upto + "&sort_by=a.id%3BDROP%20TABLE%20audit_logs", newest, 5},
      {upto + "&user_id=" + f.ua, {"a5", "a3", "a1"}, 3},
      {upto + "&user_id=not-a-uuid", newest, 5},
      {upto + "&action=update", {"a3"}, 1},
      {upto + "&resource_type=visit", {"a2"}, 1},
      {upto + "&resource_id=" + f.r1, {"a3", "a1"}, 2},
      {upto + "&resource_id=123", newest, 5},
      {upto + "&user_id=" + f.ub + "&action=delete", {"a4"}, 1},
      {upto + "&date_from=2024-03-11", {"a5", "a4", "a3", "a2"}, 4},
      // The last day is included whole.
      {"date_to=2024-03-11", {"a3", "a2", "a1"}, 3},
      {"date_from=2024-03-11&date_to=2024-03-12", {"a4", "a3", "a2"}, 3},
      {upto + "&date_from=2024-13-01", newest, 5},
      {upto + "&date_from=2024-02-30", newest, 5},
      {"user_id=" + f.ua + "&date_to=11-03-2024", {"a5", "a3", "a1"}, 3},
      {upto + "&per_page=2", {"a5", "a4"}, 5, 1, 2, 3},
      {upto + "&per_page=2&page=2", {"a3", "a2"}, 5, 2, 2, 3},
      {upto + "&per_page=2&page=3", {"a1"}, 5, 3, 2, 3},
      {upto + "&per_page=2&page=9", {}, 5, 9, 2, 3},
      {upto + "&action=none", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = srv->Get("/api/v1/audit-logs?" + c.query, {Bearer(token)});
    ASSERT_EQ(res.status, 200) << res.body;
    auto v = boost::json::parse(res.body);
    EXPECT_EQ(v.at("message").as_string(), "Audit logs retrieved");
    std::vector<std::string> want;
    // A misspelt name would yield an empty id here and so fail the comparison below.
    for (const auto& n : c.want) want.push_back(f.ids[n]);
    EXPECT_EQ(DataIDs(v), want);
    const auto& meta = v.at("meta");
    EXPECT_EQ(meta.at("total").as_int64(), c.total);
    EXPECT_EQ(meta.at("page").as_int64(), c.page);
    EXPECT_EQ(meta.at("per_page").as_int64(), c.per_page);
    EXPECT_EQ(meta.at("total_pages").as_int64(), c.total_pages);
  }
}

// Compares the whole body byte for byte, which fixes the order of the fields, the escaping, the
// omission of absent fields and the final newline. Any change to the entry's form shows up here.
TEST_F(AuditTest, ListEntryForm) {
  const std::string centre = NewID(), user = NewID(), resource = NewID(), id = NewID(), sparse = NewID();
  auto bg = platform::Context::Background();
  // This row fills every column. new_values holds the JSON value null, which must appear in the
  // answer, unlike an SQL NULL. The metadata has "b" before "a" to show that key order is kept,
  // and the time has four decimals to show that they are neither cut nor padded.
  ASSERT_TRUE(srv->DB()->Pool->Exec(
      *bg,
      "INSERT INTO audit_logs (id, puskesmas_id, user_id, action, resource_type, resource_id, method, path, "
      "ip_address, user_agent, old_values, new_values, metadata, status_code, error_message, created_at) VALUES "
      "($1, $2, $3, 'create', 'patient', $4, 'POST', '/api/v1/patients', '10.0.0.1', 'hidden-agent', "
      "'[1, 2]', 'null', '{\"b\":1,\"a\":\"<x>\"}', 201, 'boom', '2024-03-10T08:00:00.1234Z')",
      id, centre, user, resource));
  // Only the columns set here may appear for this entry; the others are NULL and must be left out.
  // Its date is a day earlier, so it comes second in the newest-first list.
  ASSERT_TRUE(srv->DB()->Pool->Exec(*bg,
                                    "INSERT INTO audit_logs (id, puskesmas_id, action, status_code, created_at) "
                                    "VALUES ($1, $2, 'view', 200, '2024-03-09T00:00:00Z')",
                                    sparse, centre));
  // The permission "*" has to open the list just as "audit:read" does. The new caller's own
  // request is recorded for this centre as well, and date_to keeps it out.
  const std::string token = StaffToken(srv->Config(), std::vector<std::string>{"*"}, NewID(), centre);
  auto res = srv->Get("/api/v1/audit-logs?date_to=2024-12-31", {Bearer(token)});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "{\"success\":true,\"message\":\"Audit logs retrieved\",\"data\":["
            "{\"id\":\"" +
                id + "\",\"puskesmas_id\":\"" + centre + "\",\"user_id\":\"" + user +
                "\",\"action\":\"create\",\"resource_type\":\"patient\",\"resource_id\":\"" + resource +
                "\",\"method\":\"POST\",\"path\":\"/api/v1/patients\",\"ip_address\":\"10.0.0.1\","
                "\"old_values\":[1,2],\"new_values\":null,\"metadata\":{\"b\":1,\"a\":\"\\u003cx\\u003e\"},"
                "\"status_code\":201,\"error_message\":\"boom\",\"created_at\":\"2024-03-10T08:00:00.1234Z\"},"
                "{\"id\":\"" +
                sparse + "\",\"puskesmas_id\":\"" + centre +
                "\",\"action\":\"view\",\"status_code\":200,\"created_at\":\"2024-03-09T00:00:00Z\"}],"
                "\"meta\":{\"page\":1,\"per_page\":20,\"total\":2,\"total_pages\":1}}\n");
}

TEST_F(AuditTest, ListScopeByHealthCentre) {
  Fixture f;
  // The type "scope-probe" is used by this test alone. A list without a centre condition sees the
  // rows the other tests left in the table, and this filter is what keeps its expected result
  // exact. The three dates fix the ascending order as own, none, other.
  Insert(*srv, f, "own", f.centre, f.ua, "view", "scope-probe", std::nullopt, "2024-05-01T00:00:00Z", 200);
  Insert(*srv, f, "none", std::nullopt, f.ua, "create_kia", "scope-probe", std::nullopt, "2024-05-02T00:00:00Z", 0);
  Insert(*srv, f, "other", f.other_centre, f.ua, "view", "scope-probe", std::nullopt, "2024-05-03T00:00:00Z", 200);

  // No date bound is needed here: the entries these requests leave behind have the type
  // "audit-log" and so fall outside the filter.
  auto list = [&](const std::string& centre) {
    auto token = StaffToken(srv->Config(), std::vector<std::string>{"audit:read"}, NewID(), centre);
    return srv->Get("/api/v1/audit-logs?resource_type=scope-probe&sort_order=asc", {Bearer(token)});
  };
  // A centre sees its own entries only, not those without a centre.
  auto own = list(f.centre);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(DataIDs(boost::json::parse(own.body)), std::vector<std::string>{f.ids["own"]});
  // The all-zero centre has no centre condition.
  auto all = list("00000000-0000-0000-0000-000000000000");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(DataIDs(boost::json::parse(all.body)),
            (std::vector<std::string>{f.ids["own"], f.ids["none"], f.ids["other"]}));
  // A centre that is not a UUID.
  for (const char* bad : {"not-a-uuid", ""}) {
    // The token itself is accepted as genuine elsewhere in the same form; only its centre differs,
    // and that alone must lead to a 401 with this exact body.
    auto res = list(bad);
    EXPECT_EQ(res.status, 401) << bad;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Unauthorized\"}\n") << bad;
  }
  // Nothing to list.
  auto empty = list(NewID());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            "{\"success\":true,\"message\":\"Audit logs retrieved\",\"data\":[],"
            "\"meta\":{\"page\":1,\"per_page\":20,\"total\":0,\"total_pages\":1}}\n");
}

// ---------------------------------------------------------------- shutdown

TEST(AuditShutdownTest, GracefulStopUnderLoadKeepsEveryAnsweredEntry) {
  // This test stops its server, so it needs one of its own instead of the suite's.
  testsupport::TestServer srv;
  const std::string user = NewID(), centre = NewID();
  const std::string token = StaffToken(srv.Config(), std::vector<std::string>{"audit:read"}, user, centre);

  // Inserts wait behind this lock (reads do not), so entries are still
  // queued when the stop begins.
  auto bg = platform::Context::Background();
  auto lock = srv.DB()->Pool->Begin(*bg);
  ASSERT_TRUE(lock) << lock.error().Text();
  // SHARE mode conflicts with the lock an INSERT takes but not with that of a SELECT. The
  // recorder's inserts therefore block while the list requests below are still answered.
  ASSERT_TRUE(lock->Exec(*bg, "LOCK TABLE audit_logs IN SHARE MODE"));

  constexpr int kRequests = 200;
  // `refused` counts requests that got no answer at all, and `answered_audited` is the part of
  // `answered` that must have left an entry.
  std::atomic<int> answered{0}, answered_audited{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      testsupport::HttpRequest req;
      bool audited = true;
      // Of the 200 requests 67 list entries, 67 post to a path with an id and 66 ask for the
      // statistics, which the recorder skips. So up to 134 rows can be expected, whatever status
      // the posts are answered with.
      switch (i % 3) {
        case 0:
          req = {"GET", "/api/v1/audit-logs?per_page=1", "", {}};
          break;
        case 1:
          req = {"POST", "/api/v1/audit-logs/" + std::to_string(i), "{}", {}};
          break;
        default:
          req = {"GET", "/api/v1/health/stats", "", {}};
          audited = false;
      }
      req.headers.push_back(Bearer(token));
      auto res = srv.Do(req);
      if (res.status == 0) {
        ++refused;
        return;
      }
      ++answered;
      if (audited) ++answered_audited;
    });
  }
  // Releases all the clients together, so that the load comes as a burst.
  go = true;
  // Stop while requests are still arriving and in progress.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (answered.load() < kRequests / 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The stop waits for the queued entries, and those wait for the lock held by this thread. It has
  // to run on a thread of its own, or the rollback below would never be reached.
  std::thread stopper([&] { EXPECT_TRUE(srv.Stop()); });
  // Let the stop reach the queued entries, which wait for the lock.
  std::this_thread::sleep_for(300ms);
  // Ending the transaction frees the table, and the blocked inserts can go through while the stop
  // is draining the queue.
  ASSERT_TRUE(lock->Rollback(*bg));
  stopper.join();
  for (auto& c : clients) c.join();
  // As the entry does after the server has stopped: nothing may still be
  // writing through the pools.
  srv.DB()->Close();

  // Without an audited answer the final comparison could hold as 0 equal to 0 and prove nothing.
  EXPECT_GT(answered_audited.load(), 0);
  // Each client sends one request and counts it once, as answered or refused.
  EXPECT_EQ(answered.load() + refused.load(), kRequests);
  // The server's pools are closed by now, so the rows are read through a new pool on the same
  // database; one connection is enough for the single query.
  db::PoolOptions o;
  o.conninfo = database::ConnectionString(srv.Config().Database);
  o.max_open = 1;
  auto fresh = db::Pool::Open(o);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  auto n = (*fresh)->QueryRow(*bg, "SELECT COUNT(*) FROM audit_logs WHERE user_id = $1", user);
  // The query can fail, or succeed without a row; both are ruled out before the count is read.
  ASSERT_TRUE(n && *n) << (n ? "no row" : n.error().Text());
  // Every answered audited request has its row, none more.
  EXPECT_EQ((*n)->Get<int64_t>(0), answered_audited.load());
  (*fresh)->Close();
}

}  // namespace
