/*
 * Pins the exact text that the platform's encoders and the response helpers built on them produce.
 * The first tests cover numbers, strings, described structs, times and durations. The envelope
 * tests then run response functions against a BufferedResponse and compare status, headers and
 * body byte for byte, so a change in member order, escaping or the closing newline shows up here.
 * The last test covers the page arithmetic behind list requests.
 */
#include <gtest/gtest.h>

#include "frame/pagination/pagination.hpp"
#include "frame/response/response.hpp"
#include "platform/duration.hpp"
#include "platform/json/encode.hpp"
#include "platform/time.hpp"

using platform::http::BufferedResponse;

namespace {

struct Inner {
  std::string name;
  platform::OmitEmpty<std::string> note;
};
// Boost.Describe knows only the members listed here, so a new field has to be added to the list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, note))

struct Record {
  std::string zeta;
  double amount = 0;
  int64_t count = 0;
  std::optional<std::string> maybe;
  // Left untouched, this list is written as null, while the empty vector below is written as [].
  // Clients can tell the two apart.
  platform::List<std::string> nil_list;
  std::vector<std::string> empty_list;
  // A zero here drops the member together with its name, unlike count, which would be written as
  // 0.
  platform::OmitEmpty<int64_t> skipped;
  Inner inner;
  platform::Uuid id;
  platform::Time at;
  platform::RawJson raw;
};
BOOST_DESCRIBE_STRUCT(Record, (), (zeta, amount, count, maybe, nil_list, empty_list, skipped, inner, id, at, raw))

TEST(JsonWriter, Numbers) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits are used from 0.000001 up to below 1e21, exponents outside that range: 1e20 is
  // spelled out, 1e21 becomes 1e+21. The digits are the fewest that read back as the same double,
  // so 12345678901234567890 gives 17 digits padded with zeros, while 19.531249999999996 needs all
  // of its own.
  std::vector<Case> cases = {{150000, "150000"},
                             {12500.5, "12500.5"},
                             {36.5, "36.5"},
                             {19.531249999999996, "19.531249999999996"},
                             {1e21, "1e+21"},
                             {1e20, "100000000000000000000"},
                             {0.000001, "0.000001"},
                             {0.0000001, "1e-7"},
                             {-2.5, "-2.5"},
                             {0, "0"},
                             {1.5e-10, "1.5e-10"},
                             {12345678901234567890.0, "12345678901234567000"},
                             {0.1, "0.1"},
                             {123.456, "123.456"},
                             {1.7976931348623157e308, "1.7976931348623157e+308"},
                             {5e-324, "5e-324"},
                             {-0.00001234, "-0.00001234"}};
  for (const auto& tc : cases) {
    std::string out;
    platform::json::AppendDouble(out, tc.v);
    EXPECT_EQ(out, tc.want);
  }
}

TEST(JsonWriter, Escapes) {
  std::string out;
  platform::json::AppendString(out, "<b>&</b> \"q\" \\ \n\t\x01 \xE2\x80\xA8 \xff ok");
  EXPECT_EQ(out, "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e \\\"q\\\" \\\\ \\n\\t\\u0001 \\u2028 \\ufffd ok\"");
}

TEST(JsonWriter, RecordsKeepDeclarationOrder) {
  Record r;
  r.zeta = "z";
  r.amount = 150000;
  r.count = 3;
  r.inner.name = 'n';  // not "n": g++ 12 -O2 warns falsely there (-Wrestrict, GCC bug 105329)
  // Raw JSON keeps its own member order, b before a, yet its angle brackets are still escaped.
  r.raw.text = R"({"b":1,"a":"<x>"})";
  std::string got = platform::json::ToJSON(r);
  EXPECT_EQ(got, R"({"zeta":"z","amount":150000,"count":3,"maybe":null,"nil_list":null,"empty_list":[],)"
                 R"("inner":{"name":"n"},"id":"00000000-0000-0000-0000-000000000000",)"
                 R"("at":"0001-01-01T00:00:00Z","raw":{"b":1,"a":"\u003cx\u003e"}})");
}

TEST(Time, FormatsAndParses) {
  auto t = platform::Time::ParseRFC3339("2024-03-15T08:30:00.1234Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Format(), "2024-03-15T08:30:00.1234Z");
  // The Postgres form has a blank instead of T and may give the offset as hours alone. The result
  // is in UTC: 15:30 at +07 is 08:30Z. ParseRFC3339 below keeps the offset it read.
  auto p = platform::Time::ParsePostgres("2024-03-15 15:30:00+07");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Format(), "2024-03-15T08:30:00Z");
  auto n = platform::Time::ParseRFC3339("2024-03-15T08:30:00.123456789+07:00");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Format(), "2024-03-15T08:30:00.123456789+07:00");
  EXPECT_FALSE(platform::Time::ParseRFC3339("2024-03-15 08:30:00Z"));
  // 2023 is not a leap year, so the day is refused rather than rolled over to 1 March.
  EXPECT_FALSE(platform::Time::ParseRFC3339("2023-02-29T00:00:00Z"));
  EXPECT_EQ(platform::Date::Parse("2024-02-29")->String(), "2024-02-29");
  EXPECT_FALSE(platform::Date::Parse("2024-2-5"));
  EXPECT_EQ(platform::Date::Parse("2024-03-17")->Weekday(), 0);  // a Sunday
}

TEST(Duration, GoText) {
  using namespace std::chrono;
  // Once hours appear, minutes and seconds are written even when zero. Hours are the largest unit,
  // so 26 hours do not turn into days.
  EXPECT_EQ(platform::FormatDuration(hours(1) + milliseconds(250)), "1h0m0.25s");
  EXPECT_EQ(platform::FormatDuration(hours(26) + minutes(3) + milliseconds(7500)), "26h3m7.5s");
  EXPECT_EQ(platform::FormatDuration(minutes(2) + seconds(5)), "2m5s");
  EXPECT_EQ(platform::FormatDuration(seconds(42) + microseconds(123)), "42.000123s");
  // Below one second the unit shrinks to ms or µs, so that the number before the point is not
  // zero.
  EXPECT_EQ(platform::FormatDuration(microseconds(12500)), "12.5ms");
  EXPECT_EQ(platform::FormatDuration(nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(platform::FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(platform::FormatDuration(hours(1)), "1h0m0s");
}

struct Item {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name))

TEST(Envelope, ExactBodies) {
  {
    BufferedResponse w;
    // An empty message falls back to the default text here; OK with an empty message leaves the
    // member out instead.
    response::Unauthorized(w, "");
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.BodyRef(), "{\"success\":false,\"message\":\"Unauthorized\"}\n");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
  }
  {
    BufferedResponse w;
    response::OK(w, "Provinces retrieved", std::vector<Item>{});
    EXPECT_EQ(w.BodyRef(), "{\"success\":true,\"message\":\"Provinces retrieved\",\"data\":[]}\n");
  }
  {
    BufferedResponse w;
    // An empty optional still writes data as null; only the message disappears.
    response::OK(w, "", std::optional<Item>{});
    EXPECT_EQ(w.BodyRef(), "{\"success\":true,\"data\":null}\n");
  }
  {
    BufferedResponse w;
    // A 204 response carries no body, so no Content-Type may be announced either.
    response::NoContent(w);
    EXPECT_EQ(w.Status(), 204);
    EXPECT_TRUE(w.BodyRef().empty());
    EXPECT_FALSE(w.SentHeaders().Has("Content-Type"));
  }
  {
    BufferedResponse w;
    response::SuccessWithMeta(w, 200, "ok", std::vector<Item>{{"a"}}, response::Meta{1, 20, 1, 1});
    EXPECT_EQ(w.BodyRef(),
              "{\"success\":true,\"message\":\"ok\",\"data\":[{\"name\":\"a\"}],"
              "\"meta\":{\"page\":1,\"per_page\":20,\"total\":1,\"total_pages\":1}}\n");
  }
  {
    BufferedResponse w;
    response::ValidationError(w, {{"nik", "nik", "NIK harus 16 digit angka"}});
    EXPECT_EQ(w.Status(), 422);
    EXPECT_EQ(w.BodyRef(),
              "{\"success\":false,\"message\":\"Validation failed\",\"errors\":[{\"field\":\"nik\",\"code\":\"nik\","
              "\"message\":\"NIK harus 16 digit angka\"}]}\n");
  }
  {
    BufferedResponse w;
    response::BadRequest(w, "<b>&</b>");
    EXPECT_EQ(w.BodyRef(), "{\"success\":false,\"message\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
  }
}

TEST(Envelope, HandleError) {
  {
    BufferedResponse w;
    // The status and the public message come from the wrapped application error. The context added
    // by Wrap must not reach the client.
    platform::Error e = platform::Error::FromApp(platform::ErrUserNotFound).Wrap("failed to get user");
    response::HandleError(w, e);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.BodyRef(),
              "{\"success\":false,\"message\":\"User not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
              "\"User not found\"}]}\n");
  }
  {
    BufferedResponse w;
    // An error without an application error inside becomes a 500 with a fixed message, which keeps
    // driver text out of the body.
    response::HandleError(w, platform::Error("pq: connection refused"));
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.BodyRef(), "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n");
  }
  {
    BufferedResponse w;
    auto app = platform::NewInternalError(platform::Error("argon2 failed"));
    // The cause is part of Text(), but the body below shows only the public message.
    EXPECT_EQ(app->Text(), "Internal server error: argon2 failed");
    response::HandleError(w, platform::Error::FromApp(app));
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.BodyRef(),
              "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
              "\"message\":\"Internal server error\"}]}\n");
  }
  EXPECT_EQ(platform::NewNotFoundError("Patient")->message, "Patient not found");
}

TEST(Pagination, Params) {
  struct Case {
    const char* page;
    const char* per_page;
    int64_t want_page, want_per_page, want_offset;
  };
  // Unreadable, zero or negative values fall back to page 1 and 20 per page, as does a number too
  // large for 64 bits; a size above 100 is cut to 100. The offset is (page - 1) * per_page, so
  // page 3 with 50 gives 100.
  std::vector<Case> cases = {
      {"0", "", 1, 20, 0},    {"", "0", 1, 20, 0},     {"", "-5", 1, 20, 0},
      {"", "101", 1, 100, 0}, {"abc", "", 1, 20, 0},   {"2.5", "", 1, 20, 0},
      {"+3", "", 3, 20, 40},  {"3", "50", 3, 50, 100}, {"99999999999999999999", "", 1, 20, 0},
  };
  for (const auto& tc : cases) {
    auto p = pagination::FromValues(tc.page, tc.per_page);
    EXPECT_EQ(p.Page, tc.want_page) << tc.page;
    EXPECT_EQ(p.PerPage, tc.want_per_page) << tc.per_page;
    EXPECT_EQ(p.Offset, tc.want_offset);
  }
  // An offset that leaves the 64-bit range is clamped, not overflowed.
  auto huge = pagination::FromValues("9223372036854775807", "100");
  EXPECT_EQ(huge.Offset, INT64_MAX);
  // An empty result still counts as one page. Otherwise the division rounds up: 41 rows at 20 per
  // page need 3 pages.
  EXPECT_EQ(pagination::TotalPages(0, 20), 1);
  EXPECT_EQ(pagination::TotalPages(41, 20), 3);
  EXPECT_EQ(pagination::TotalPages(40, 20), 2);
}

}  // namespace
