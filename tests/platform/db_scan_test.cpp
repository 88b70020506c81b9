// Parameters and typed row reading against the real server.
#include <gtest/gtest.h>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/db_support.hpp"

namespace db = platform::db;
using platform::Date;
using platform::List;
using platform::RawJson;
using platform::Time;
using platform::Uuid;

namespace {

// A base of AllTypes, there to show that a column can also fill an inherited member.
struct Base {
  std::string s;
};
BOOST_DESCRIBE_STRUCT(Base, (), (s))

struct AllTypes : Base {
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  bool b = false;
  Uuid u;
  Time t;
  Date dt;
  RawJson j;
  // A plain vector reads both NULL and an empty array as empty. The List below tells them apart
  // with is_null, and the optional vector oarr by having no value.
  std::vector<std::string> arr;
  List<std::string> list;
  // Optional elements keep a NULL inside the array distinct from the text "NULL".
  std::vector<std::optional<std::string>> oarr_elems;
  std::optional<std::string> os;
  std::optional<int64_t> oi;
  std::optional<double> od;
  std::optional<bool> ob;
  std::optional<Uuid> ou;
  std::optional<Time> ot;
  std::optional<Date> odt;
  std::optional<RawJson> oj;
  std::optional<std::vector<std::string>> oarr;
  // kSelectAll has no column of this name, so the default must survive the read.
  std::string not_selected = "kept";
};
// The base has to be named here as well, or its member s would not be found through the
// description.
BOOST_DESCRIBE_STRUCT(AllTypes, (Base),
                      (i32, i64, d, b, u, t, dt, j, arr, list, oarr_elems, os, oi, od, ob, ou, ot, odt, oj, oarr,
                       not_selected))

constexpr const char* kSelectAll =
    "SELECT $1::text AS s, $2::int AS i32, $3::bigint AS i64, $4::float8 AS d, $5::bool AS b, "
    "$6::uuid AS u, $7::timestamptz AS t, $8::date AS dt, $9::jsonb AS j, $10::text[] AS arr, "
    "$11::text[] AS list, $12::text[] AS oarr_elems, $13::text AS os, $14::bigint AS oi, "
    "$15::numeric AS od, $16::bool AS ob, $17::uuid AS ou, $18::timestamptz AS ot, $19::date AS odt, "
    "$20::json AS oj, $21::text[] AS oarr, 'ignored' AS no_such_member";

// The queries here select literals, settings or generated series and store nothing, so the tests
// do not depend on each other's order. The pool is shared by the suite, while each test gets its
// own context.
class DbScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db::PoolOptions o;
    o.conninfo = database::ConnectionString(testsupport::FreshDatabase());
    o.max_open = 4;
    pool_ = std::move(*db::Pool::Open(o));
  }
  static void TearDownTestSuite() { pool_.reset(); }
  std::shared_ptr<platform::Context> ctx_ = platform::Context::Background();
  static std::shared_ptr<db::Pool> pool_;
};
// The static member is declared without inline in the class, so it needs this one definition to
// link.
std::shared_ptr<db::Pool> DbScan::pool_;

TEST_F(DbScan, EveryTypeRoundTrips) {
  // In PostgreSQL's array text an unquoted comma splits elements, an unquoted NULL is a null
  // element, outer blanks are dropped, and quotes and backslashes need escaping. Each string must
  // come back unchanged, the empty one included.
  const std::vector<std::string> tricky = {"a,b", "q\"uote", "back\\slash", "", "NULL", " spaced ", "{}", "é"};
  const Uuid id = Uuid::New();
  // The fraction is 123456 whole microseconds, the finest step timestamptz stores, so the value
  // can be compared for equality after the round trip.
  const Time at = Time::FromUnix(1710491400, 123456000);
  const std::optional<std::string> none;
  auto rows = pool_->Query(
      *ctx_, kSelectAll, "it's \"x\" \\ é", int32_t{-2147483647 - 1}, int64_t{9007199254740993}, 19.531249999999996,
      true, id, at, Date{2024, 2, 29}, RawJson{R"({"b":null,"a":[1,2.5,"x"]})"}, tricky, List<std::string>(tricky),
      std::vector<std::optional<std::string>>{"x", std::nullopt, "NULL"}, std::string("o"), std::optional<int64_t>(-5),
      12500.5, std::optional<bool>(false), id, at.Add(std::chrono::seconds(1)), Date{1999, 12, 31}, RawJson{"[1, 2]"},
      std::optional<std::vector<std::string>>(tricky));
  ASSERT_TRUE(rows) << rows.error().Text();
  // The query also returns no_such_member, which AllTypes lacks. Such a column is skipped rather
  // than refused.
  auto all = db::ScanAll<AllTypes>(*rows);
  ASSERT_EQ(all.size(), 1u);
  const AllTypes& v = all[0];
  EXPECT_EQ(v.s, "it's \"x\" \\ é");
  // The smallest int32_t. It is written as a subtraction because 2147483648 does not fit an int
  // before the minus is applied.
  EXPECT_EQ(v.i32, -2147483647 - 1);
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would show up
  // as 9007199254740992.
  EXPECT_EQ(v.i64, 9007199254740993);
  EXPECT_EQ(v.d, 19.531249999999996);
  EXPECT_TRUE(v.b);
  EXPECT_EQ(v.u, id);
  EXPECT_EQ(v.t, at);
  EXPECT_EQ(v.t.offset, 0);
  EXPECT_EQ(v.dt, (Date{2024, 2, 29}));
  EXPECT_EQ(v.j.text, R"({"a": [1, 2.5, "x"], "b": null})");  // jsonb's own order and spacing
  EXPECT_EQ(v.arr, tricky);
  EXPECT_FALSE(v.list.is_null);
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(v.list), tricky);
  // The second element is a real NULL and the third is the four-letter text, so the two must be
  // written differently on the way out.
  EXPECT_EQ(v.oarr_elems, (std::vector<std::optional<std::string>>{"x", std::nullopt, "NULL"}));
  EXPECT_EQ(v.os, "o");
  EXPECT_EQ(v.oi, -5);
  // The column is numeric, not float8, so this also covers reading a decimal text into a double.
  EXPECT_EQ(v.od, 12500.5);
  EXPECT_EQ(v.ob, false);
  EXPECT_EQ(v.ou, id);
  EXPECT_EQ(v.ot, at.Add(std::chrono::seconds(1)));
  EXPECT_EQ(v.odt, (Date{1999, 12, 31}));
  ASSERT_TRUE(v.oj);
  EXPECT_EQ(v.oj->text, "[1, 2]");  // json keeps the text
  EXPECT_EQ(v.oarr, tricky);
  EXPECT_EQ(v.not_selected, "kept");
  (void)none;
}

TEST_F(DbScan, NullsGiveNulloptOrZeroValues) {
  // Null is spelled in several ways on purpose: nullopt, empty optionals, an empty RawJson, a
  // default List, nullptr and a null char pointer. Each has to reach the server as NULL, the last
  // without being read as a string.
  auto rows = pool_->Query(*ctx_, kSelectAll, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::optional<Uuid>(), std::optional<Time>(), std::optional<Date>(), RawJson{},
                           std::optional<std::vector<std::string>>(), List<std::string>(), nullptr,
                           static_cast<const char*>(nullptr), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().Text();
  auto v = db::ScanOne<AllTypes>(*rows);
  ASSERT_TRUE(v);
  // A member that cannot express absence takes its zero value, so after the read a NULL and a real
  // 0 or "" look the same. Only the optional members and List keep the difference.
  EXPECT_EQ(v->s, "");
  EXPECT_EQ(v->i32, 0);
  EXPECT_EQ(v->d, 0);
  EXPECT_FALSE(v->b);
  EXPECT_TRUE(v->u.IsNil());
  EXPECT_TRUE(v->t.IsZero());
  EXPECT_TRUE(v->dt.IsZero());
  EXPECT_TRUE(v->j.text.empty());
  EXPECT_TRUE(v->arr.empty());
  EXPECT_TRUE(v->list.is_null);
  EXPECT_FALSE(v->os || v->oi || v->od || v->ob || v->ou || v->ot || v->odt || v->oj || v->oarr);

  // Empty arrays are not NULL.
  auto empty = pool_->SelectOne<AllTypes>(*ctx_, "SELECT '{}'::text[] AS list, '{}'::text[] AS oarr");
  // Two checks in one: the query worked, and it gave a row.
  ASSERT_TRUE(empty && *empty);
  EXPECT_FALSE((*empty)->list.is_null);
  EXPECT_TRUE((*empty)->list.empty());
  ASSERT_TRUE((*empty)->oarr);
  EXPECT_TRUE((*empty)->oarr->empty());
}

TEST_F(DbScan, TextFormsOfTheSession) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // These texts depend on session settings, and the readers parse such texts. In the third case
  // 15:30:00.5 at +07 is 08:30:00.5 in UTC, and in the last the sum must keep all its digits
  // instead of being rounded to 0.3.
  const Case cases[] = {
      {"SHOW TimeZone", "UTC"},
      {"SHOW DateStyle", "ISO, MDY"},
      {"SELECT '2024-03-15 15:30:00.5+07'::timestamptz::text", "2024-03-15 08:30:00.5+00"},
      {"SELECT '2024-03-15 08:30:00'::timestamp::text", "2024-03-15 08:30:00"},
      {"SELECT 0.1::float8 + 0.2::float8", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto r = pool_->QueryRow(*ctx_, c.sql);
    ASSERT_TRUE(r && *r) << c.sql;
    EXPECT_EQ((*r)->Text(0), c.want) << c.sql;
  }
  // Doubles go out in their shortest exact form.
  struct Num {
    double v;
    const char* want;
  };
  // 150000 must stay free of an exponent while 1e21 gets one, and the last value needs all 17
  // digits to give the same double again.
  for (const Num& n : {Num{150000, "150000"}, Num{1e21, "1e+21"}, Num{12500.5, "12500.5"},
                       Num{19.531249999999996, "19.531249999999996"}}) {
    // The first column returns the parameter's text as it was sent. The second has the server
    // parse it and compare it with the expected number, so both spelling and value are checked.
    auto r = pool_->QueryRow(*ctx_, "SELECT $1::text, $1::float8 = $2::float8", n.v, n.want);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Text(0), n.want);
    EXPECT_TRUE((*r)->Get<bool>(1));
  }
  // A timestamp without zone reads as UTC; a date column reads as midnight UTC.
  auto r = pool_->QueryRow(*ctx_, "SELECT '2024-03-15 08:30:00'::timestamp, '2024-03-15'::date, now()");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Get<Time>(0).Format(), "2024-03-15T08:30:00Z");
  EXPECT_EQ((*r)->Get<Time>(1).Format(), "2024-03-15T00:00:00Z");
  // Reading a timestamp column as a Date keeps the day and drops the 08:30.
  EXPECT_EQ((*r)->Get<Date>(0), (Date{2024, 3, 15}));
  EXPECT_FALSE((*r)->Get<Time>(2).IsZero());
}

TEST_F(DbScan, RowsByIndexScalarsAndArgs) {
  auto rows = pool_->Query(*ctx_, "SELECT g AS n, 'v' || g AS name, NULL::int AS nothing FROM generate_series(1, 3) g");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  int total = 0;
  // The rows hold 1, 2 and 3 in the first column, hence the total of 6.
  for (db::Row row : *rows) {
    total += row.Get<int>(0);
    EXPECT_TRUE(row.IsNull(2));
    EXPECT_TRUE(row.IsNull(7));  // out of range
  }
  EXPECT_EQ(total, 6);
  EXPECT_EQ((*rows)[2].Get<std::string>("name"), "v3");
  int64_t n = 0;
  std::string name;
  // Starts with a value so that the NULL column visibly clears it.
  std::optional<int> nothing = 4;
  // Scan fills its targets by position, one for each column from the first, and reports by its
  // result whether the texts could be read.
  ASSERT_TRUE((*rows)[0].Scan(n, name, nothing));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(name, "v1");
  EXPECT_FALSE(nothing);
  int as_int = 0;
  EXPECT_FALSE((*rows)[0].Scan(name, as_int));  // "v1" is no number

  // The first column as a plain type.
  auto names = pool_->Select<std::string>(*ctx_, "SELECT 'v' || g FROM generate_series(1, 2) g");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"v1", "v2"}));

  // No row is an empty optional, not an error.
  auto none = pool_->QueryRow(*ctx_, "SELECT 1 WHERE false");
  // The query itself succeeded, so the outer result is set and only the optional inside is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto none_rec = pool_->SelectOne<AllTypes>(*ctx_, "SELECT 1 AS i32 WHERE false");
  ASSERT_TRUE(none_rec);
  EXPECT_FALSE(*none_rec);

  // Args built at run time, spliced among fixed ones.
  db::Args args;
  // Add stores the value and returns its placeholder, so the condition's text and its arguments
  // grow together.
  std::string where = "g >= " + args.Add(2);
  where += " AND g <= " + args.Add(std::optional<int>(3));
  EXPECT_EQ(where, "g >= $1 AND g <= $2");
  // The spliced list takes $1 and $2, so the 10 after it becomes $3. The rows 2 and 3 pass the
  // condition, and (2 + 3) * 10 gives 50.
  auto sum = pool_->QueryRow(*ctx_, "SELECT sum(g) * $3 FROM generate_series(1, 5) g WHERE " + where, args, 10);
  // error() is asked for only when the query failed, because a result that merely lacks a row
  // holds no error.
  ASSERT_TRUE(sum && *sum) << (sum ? "" : sum.error().Text());
  EXPECT_EQ((*sum)->Get<int64_t>(0), 50);
}

TEST_F(DbScan, UnreadableTextIsAnErrorForSelect) {
  // One unreadable column fails the whole Select, although s could be read, and the message names
  // the member.
  auto bad = pool_->Select<AllTypes>(*ctx_, "SELECT 'abc' AS i64, 'x' AS s");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("i64"), std::string::npos) << bad.error().Text();
  // ScanAll keeps going with the zero value.
  // A numeric with a zero fraction is a whole number; with a fraction it is not.
  auto whole =
      pool_->SelectOne<AllTypes>(*ctx_, "SELECT 12.00::numeric AS i64, sum(g) AS i32 FROM generate_series(1, 3) g");
  // 12.00 has nothing after the point and reads as 12. The sum 1 + 2 + 3 is a bigint on the
  // server, but 6 fits the 32-bit member.
  ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().Text());
  EXPECT_EQ((*whole)->i64, 12);
  EXPECT_EQ((*whole)->i32, 6);
  EXPECT_FALSE(pool_->Select<AllTypes>(*ctx_, "SELECT 12.5::numeric AS i64"));

  // Query does not convert anything, so it succeeds even with these values. The texts are only
  // parsed when the rows are scanned.
  auto rows = pool_->Query(*ctx_, "SELECT 'abc' AS i64, 'x' AS s, 3000000000 AS i32");
  ASSERT_TRUE(rows);
  auto v = db::ScanAll<AllTypes>(*rows);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].i64, 0);
  // 3000000000 is above 2147483647, and the member becomes 0 instead of a wrapped or clamped
  // number.
  EXPECT_EQ(v[0].i32, 0);  // out of range
  EXPECT_EQ(v[0].s, "x");
}

}  // namespace
