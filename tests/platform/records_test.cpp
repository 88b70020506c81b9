// Member-by-name copying between described records.
#include <gtest/gtest.h>

#include "frame/kit/text.hpp"
#include "platform/json/decode.hpp"
#include "platform/records.hpp"
#include "platform/validator/validator.hpp"

namespace {

using platform::DayTime;
using platform::OmitEmpty;
using platform::Time;
using platform::Uuid;

struct Inner {
  std::string name;
  int n = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n))

struct InnerView {
  // Has no n, so copying an Inner into it carries over the name alone.
  std::string name;
};
BOOST_DESCRIBE_STRUCT(InnerView, (), (name))

struct Model {
  // The target of the copies from Request and the source of the copy into View. Its members differ
  // in type from their namesakes in both, so the tests cover conversion as well as name matching.
  Uuid id;
  std::string title;
  OmitEmpty<std::optional<std::string>> note;
  OmitEmpty<std::optional<Uuid>> ref;
  OmitEmpty<std::optional<DayTime>> day;
  DayTime due;
  bool active = false;
  OmitEmpty<std::optional<Inner>> inner;
  // Request has no member of this name, so neither a copy nor a patch from it may change this
  // value.
  std::string untouched = "kept";
};
BOOST_DESCRIBE_STRUCT(Model, (), (id, title, note, ref, day, due, active, inner, untouched))

struct Request {
  // The typed texts take in text that isn't a valid UUID or date without failing the decode. The
  // tests rely on this to hand "nope" and "2024-02-30" on to the copy.
  kit::UuidText id;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<kit::UuidText> ref;
  std::optional<kit::DateText> day;
  std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(Request, (), (id, title, note, ref, day, active))

struct View {
  Uuid id;
  // Model holds a DayTime under this name and under due, so the copy has to turn a day into a full
  // time.
  OmitEmpty<std::optional<Time>> day;
  Time due;
  OmitEmpty<std::optional<InnerView>> inner;
};
BOOST_DESCRIBE_STRUCT(View, (), (id, day, due, inner))

Request Parse(const char* json) {
  auto r = platform::json::Decode<Request>(json);
  EXPECT_TRUE(r) << json;
  // A body that fails to decode is reported above, then replaced by an empty request, so the test
  // goes on without reading a missing result.
  return r ? *r : Request{};
}

constexpr const char* kId = "0b6a1c1e-36f4-4b5a-9d34-0e8c3c7f2a11";

TEST(Records, CopyEmptiesWhatTheSourceLacks) {
  Model m;
  // The three optional members start filled, so finding them empty afterwards proves that the copy
  // cleared them.
  m.note = std::optional<std::string>("old");
  m.ref = Uuid::New();
  // 86400 seconds is one day after the epoch, so this is 1970-01-02.
  m.day = DayTime(Time::FromUnix(86400));
  platform::CopyMembers(
      m, Parse(R"({"id":"0b6a1c1e-36f4-4b5a-9d34-0e8c3c7f2a11","title":"t","ref":"nope","day":"2024-02-30"})"));
  EXPECT_EQ(m.id.String(), kId);
  EXPECT_EQ(m.title, "t");
  EXPECT_FALSE(m.note.value);  // absent: emptied
  EXPECT_FALSE(m.ref.value);   // not a UUID: none
  EXPECT_FALSE(m.day.value);   // not a date that exists: none
  EXPECT_FALSE(m.active);
  EXPECT_EQ(m.untouched, "kept");
}

TEST(Records, PatchKeepsWhatTheSourceLacks) {
  Model m;
  m.title = "before";
  m.note = std::optional<std::string>("old");
  m.day = DayTime(Time::FromUnix(86400));
  m.active = true;
  // The two empty texts part ways here: note is plain text and takes "" as its new value, while ""
  // can't be read as a day and leaves the old one. The false is present, so it replaces true.
  platform::PatchMembers(m, Parse(R"({"note":"","day":"","active":false})"));
  EXPECT_EQ(m.title, "before");                             // absent: kept
  EXPECT_EQ(m.note.value, std::optional<std::string>(""));  // empty text is a value
  ASSERT_TRUE(m.day.value);                                 // unreadable date: kept
  EXPECT_EQ(m.day.value->FormatDate(), "1970-01-02");
  EXPECT_FALSE(m.active);

  // A readable date replaces the kept one and becomes midnight UTC of that day. The ref was empty
  // before and is now filled from its text.
  platform::PatchMembers(m, Parse(R"({"day":"2024-03-15","ref":"0b6a1c1e-36f4-4b5a-9d34-0e8c3c7f2a11"})"));
  ASSERT_TRUE(m.day.value);
  EXPECT_EQ(m.day.value->Format(), "2024-03-15T00:00:00Z");
  ASSERT_TRUE(m.ref.value);
  EXPECT_EQ(m.ref.value->String(), kId);
}

TEST(Records, NestedRecordsAndTimes) {
  Model m;
  m.id = Uuid::New();
  m.day = DayTime(Time::FromUnix(0));
  m.due = Time::FromUnix(86400);
  m.inner = Inner{"in", 7};
  View v;
  platform::CopyMembers(v, m);
  EXPECT_EQ(v.id, m.id);
  ASSERT_TRUE(v.day.value);
  EXPECT_EQ(v.day.value->Format(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(v.due.Format(), "1970-01-02T00:00:00Z");
  ASSERT_TRUE(v.inner.value);
  EXPECT_EQ(v.inner.value->name, "in");

  // The second copy goes into the same view, which still holds "in", so an empty source must clear
  // the nested record.
  m.inner = std::nullopt;
  platform::CopyMembers(v, m);
  EXPECT_FALSE(v.inner.value);
}

}  // namespace

namespace {

// A typed text is held to its rules as the text it was sent as.
struct Dated {
  std::optional<kit::DateText> day;
  kit::UuidText id;
  // The rules name the members as text, though both hold typed values. The validator therefore has
  // to judge the text that was sent and not the value read from it.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"day", "omitempty,date"},
                                                                            {"id", "required,uuid"}};
};
BOOST_DESCRIBE_STRUCT(Dated, (), (day, id))

TEST(Records, TypedTextsKeepTheRulesOfText) {
  struct Case {
    const char* body;
    std::vector<std::string> failures;  // "field:tag:message"
  };
  // Failures come in member order, day before id. The body with month 13 shows both: its day is
  // present but no date, and its id is absent and fails "required" before "uuid" is tried.
  const Case cases[] = {
      {R"({"id":"0b6a1c1e-36f4-4b5a-9d34-0e8c3c7f2a11"})", {}},
      // As for an optional text: present is never empty, so "" is held to "date".
      {R"({"day":"","id":"0b6a1c1e-36f4-4b5a-9d34-0e8c3c7f2a11"})",
       {"day:date:Format tanggal tidak valid (YYYY-MM-DD)"}},
      {R"({"day":"2024-13-01"})", {"day:date:Format tanggal tidak valid (YYYY-MM-DD)", "id:required:id wajib diisi"}},
      {R"({"id":"0B6A1C1E-36F4-4B5A-9D34-0E8C3C7F2A11"})", {"id:uuid:Format UUID tidak valid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = platform::json::Decode<Dated>(c.body);
    ASSERT_TRUE(d);
    std::vector<std::string> got;
    for (const auto& e : validator::Validator().Validate(*d)) got.push_back(e.field + ":" + e.tag + ":" + e.message);
    EXPECT_EQ(got, c.failures);
  }
  // A value of another kind than text fails the decode, as for a text member.
  EXPECT_FALSE(platform::json::Decode<Dated>(R"({"id":12})"));
  // The upper-case text is no valid request, but its value reads.
  auto upper = platform::json::Decode<Dated>(R"({"id":"0B6A1C1E-36F4-4B5A-9D34-0E8C3C7F2A11"})");
  // Checks that the value was read before the next line takes it out; the upper-case text yields
  // the same UUID as its lower-case form.
  ASSERT_TRUE(upper && upper->id.value);
  EXPECT_EQ(upper->id.Value().String(), kId);
}

}  // namespace
