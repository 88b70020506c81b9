/*
 * Decodes JSON bodies into described structs and compares the members, or the error text, with
 * what is expected. Request has a member for each kind of value under test, and the describe
 * macros give the decoder the names it matches against the keys. Decode starts from a fresh record
 * and returns a result that has to be tested before it is dereferenced, so the tests assert on it
 * first. DecodeInto works on a record that already holds values, which makes visible what null
 * keeps and what it clears. The tests share no state and may run in any order.
 */
#include "platform/json/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/encode.hpp"

namespace {

using platform::List;
using platform::RawJson;
using platform::json::Decode;
using platform::json::DecodeInto;

// The nested record, decoded on its own as item and as an element of items, so that error paths
// such as items[1].quantity can be checked.
struct Item {
  std::string name;
  int quantity = 0;
};
// The describe macro has to stand in the same namespace as its struct, and a member left out of
// the list is unknown to reflection.
BOOST_DESCRIBE_STRUCT(Item, (), (name, quantity))

struct Request {
  std::string username;
  bool active = false;
  int age = 0;
  // Eight bits wide, so that 127 is the largest value and 128 has to be refused rather than
  // wrapped to -128.
  int8_t level = 0;
  uint32_t count = 0;
  double price = 0;
  // An optional tells "no value" from an empty one: "" gives an engaged optional, null a
  // disengaged one.
  std::optional<std::string> phone;
  std::optional<int> severity;
  // A plain vector cannot tell null from []; both end up empty. The List below carries is_null for
  // that.
  std::vector<std::string> tags;
  List<std::string> lab_test_ids;
  platform::Uuid patient_id;
  std::optional<platform::Uuid> doctor_id;
  platform::Time visited_at;
  platform::Date birth_date;
  // Holds the value as JSON text instead of a decoded structure, so a value of any kind fits.
  RawJson extra;
  Item item;
  std::vector<Item> items;
  std::map<std::string, int> scores;
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (username, active, age, level, count, price, phone, severity, tags, lab_test_ids, patient_id,
                       doctor_id, visited_at, birth_date, extra, item, items, scores))

TEST(JsonDecode, FillsEveryMemberKind) {
  // The values are picked for their edges: 4000000000 is above the signed 32-bit maximum of
  // 2147483647, 12500.5 is exact in binary, and patient_id and doctor_id are one UUID in two
  // letter cases.
  auto r = Decode<Request>(R"({
    "username": "budi", "active": true, "age": -42, "level": 7, "count": 4000000000, "price": 12500.5,
    "phone": "", "severity": 0, "tags": ["a", "b"], "lab_test_ids": [],
    "patient_id": "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "doctor_id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
    "visited_at": "2024-03-15T08:30:00.5+07:00", "birth_date": "2024-02-29",
    "extra": {"b": [1.50, true, null], "a": "<x>"},
    "item": {"name": "kasa", "quantity": 3},
    "items": [{"name": "x", "quantity": 1}, {"name": "y"}],
    "scores": {"math": 90, "art": 75}
  })");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->username, "budi");
  EXPECT_TRUE(r->active);
  EXPECT_EQ(r->age, -42);
  EXPECT_EQ(r->level, 7);
  EXPECT_EQ(r->count, 4000000000u);
  EXPECT_EQ(r->price, 12500.5);
  ASSERT_TRUE(r->phone.has_value());
  EXPECT_EQ(*r->phone, "");
  ASSERT_TRUE(r->severity.has_value());
  EXPECT_EQ(*r->severity, 0);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  // An empty array is a list without elements, not a null one.
  EXPECT_FALSE(r->lab_test_ids.is_null);
  EXPECT_TRUE(r->lab_test_ids.empty());
  // Sent in upper case, written in lower case; the comparison with doctor_id below relies on both
  // spellings giving the same value.
  EXPECT_EQ(r->patient_id.String(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  ASSERT_TRUE(r->doctor_id.has_value());
  EXPECT_EQ(*r->doctor_id, r->patient_id);
  // The offset and the fraction survive as sent; the time is not converted to UTC.
  EXPECT_EQ(r->visited_at.Format(), "2024-03-15T08:30:00.5+07:00");
  EXPECT_EQ(r->birth_date.String(), "2024-02-29");
  // Kept compact, numbers as written, strings with our escaping.
  EXPECT_EQ(r->extra.text, R"({"b":[1.50,true,null],"a":"\u003cx\u003e"})");
  EXPECT_EQ(r->item.name, "kasa");
  EXPECT_EQ(r->item.quantity, 3);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].name, "y");
  // The second element has no quantity key, so the member keeps its default of 0.
  EXPECT_EQ(r->items[1].quantity, 0);
  EXPECT_EQ(r->scores, (std::map<std::string, int>{{"art", 75}, {"math", 90}}));
}

TEST(JsonDecode, AbsentAndNullLeaveZeroValues) {
  // Both bodies have to pass the same checks: on a fresh record a null gives the same result as a
  // missing key.
  for (const char* body : {"{}", R"({"phone": null, "severity": null, "tags": null, "lab_test_ids": null,
                                     "username": null, "age": null, "patient_id": null, "visited_at": null,
                                     "item": null, "scores": null, "doctor_id": null})"}) {
    SCOPED_TRACE(body);
    auto r = Decode<Request>(body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->phone.has_value());
    EXPECT_FALSE(r->severity.has_value());
    EXPECT_FALSE(r->doctor_id.has_value());
    EXPECT_TRUE(r->tags.empty());
    // A List starts out null, so it is null even when its key never came.
    EXPECT_TRUE(r->lab_test_ids.is_null);
    EXPECT_EQ(r->username, "");
    EXPECT_EQ(r->age, 0);
    EXPECT_TRUE(r->patient_id.IsNil());
    EXPECT_TRUE(r->visited_at.IsZero());
    EXPECT_TRUE(r->scores.empty());
  }
  // The body null itself decodes to the zero record.
  EXPECT_TRUE(Decode<Request>("null"));
}

TEST(JsonDecode, NullKeepsPlainValuesButEmptiesOptionalsAndLists) {
  // Starts from values other than the defaults, because a fresh record could not show whether null
  // left a member alone or reset it.
  Request r;
  r.username = "kept";
  r.age = 9;
  r.phone = "0812";
  r.lab_test_ids = List<std::string>({"x"});
  r.tags = {"t"};
  ASSERT_TRUE(DecodeInto(r, R"({"username": null, "age": null, "phone": null, "lab_test_ids": null, "tags": null})"));
  EXPECT_EQ(r.username, "kept");
  EXPECT_EQ(r.age, 9);
  EXPECT_FALSE(r.phone.has_value());
  EXPECT_TRUE(r.lab_test_ids.is_null);
  EXPECT_TRUE(r.lab_test_ids.empty());
  EXPECT_TRUE(r.tags.empty());
}

TEST(JsonDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  // Three rules in one body: keys differing only in case find their member, nested objects follow
  // the same rule, and an unknown key is skipped with its whole nested value.
  auto r = Decode<Request>(
      R"({"USERNAME": "a", "Age": 3, "unknown": {"deep": [1, 2, {"x": null}]}, "ItEm": {"NAME": "n"}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->username, "a");
  EXPECT_EQ(r->age, 3);
  EXPECT_EQ(r->item.name, "n");
  // U+017F LATIN SMALL LETTER LONG S folds to s.
  auto s = Decode<Request>("{\"TAG\xC5\xBF\": [\"x\"]}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tags, std::vector<std::string>{"x"});
}

// Two members whose names differ only in case, so a key such as NAME folds onto both and the
// choice between them shows.
struct Twin {
  std::string Name;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Twin, (), (Name, name))

TEST(JsonDecode, ExactMatchWinsOverFoldedMatch) {
  auto r = Decode<Twin>(R"({"name": "small", "Name": "big", "NAME": "upper"})");
  ASSERT_TRUE(r);
  // "NAME" matches no member exactly and folds onto the first, Name.
  EXPECT_EQ(r->Name, "upper");
  // Still the value of its own key: "NAME" replaced "big" in Name and did not touch this member.
  EXPECT_EQ(r->name, "small");
}

TEST(JsonDecode, RepeatedKeysAreDecodedInOrder) {
  // The second age replaces the first, while the second item is decoded into the same record: it
  // has no name key, so "a" stays and quantity becomes 5.
  auto r = Decode<Request>(R"({"age": 1, "age": 2, "item": {"name": "a"}, "item": {"quantity": 5}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->age, 2);
  EXPECT_EQ(r->item.name, "a");
  EXPECT_EQ(r->item.quantity, 5);
}

TEST(JsonDecode, RejectsWrongKindsAndBadValues) {
  struct Case {
    const char* body;
    const char* error_part;
  };
  // Each error_part is a substring of the message. An integer must be written without fraction or
  // exponent, so 1e2 is refused although it equals 100. The year range is applied to the UTC
  // instant: 0001-01-01T00:00:00+01:00 is 23:00 on the last day of year 0, and
  // 9999-12-31T23:30:00-01:00 is 00:30 in year 10000.
  const Case cases[] = {
      {R"({"age": "12"})", "cannot unmarshal string into integer (field age)"},
      {R"({"age": 1.5})", "number 1.5 into integer"},
      {R"({"age": 1e2})", "number 1e2 into integer"},
      {R"({"age": 99999999999})", "into integer"},
      {R"({"level": 128})", "number 128 into integer"},
      {R"({"count": -1})", "into unsigned integer"},
      {R"({"price": "1"})", "string into number"},
      {R"({"price": 1e400})", "number 1e400 into number"},
      {R"({"username": 5})", "number 5 into string"},
      {R"({"username": true})", "bool into string"},
      {R"({"active": 1})", "number 1 into bool"},
      {R"({"active": "true"})", "string into bool"},
      {R"({"tags": "a"})", "string into array"},
      {R"({"tags": [1]})", "(field tags[0])"},
      {R"({"items": [{"quantity": 1}, {"quantity": "2"}]})", "(field items[1].quantity)"},
      {R"({"item": []})", "array into object"},
      {R"({"scores": {"a": "x"}})", "(field scores[a])"},
      {R"({"patient_id": "not-a-uuid"})", "invalid UUID \"not-a-uuid\" (field patient_id)"},
      {R"({"patient_id": ""})", "invalid UUID"},
      {R"({"patient_id": 7})", "number 7 into UUID"},
      {R"({"doctor_id": "xyz"})", "invalid UUID"},
      {R"({"visited_at": "2024-03-15"})", "RFC 3339"},
      {R"({"birth_date": "2023-02-29"})", "as a date"},
      // Years the database cannot store.
      {R"({"birth_date": "0000-01-01"})", "as a date"},
      {R"({"visited_at": "0000-06-01T00:00:00Z"})", "outside the years 1 to 9999 (field visited_at)"},
      {R"({"visited_at": "0001-01-01T00:00:00+01:00"})", "outside the years 1 to 9999"},
      {R"({"visited_at": "9999-12-31T23:30:00-01:00"})", "outside the years 1 to 9999"},
      {R"({"phone": 812})", "number 812 into string (field phone)"},
      {"[1, 2]", "array into object"},
      {"\"text\"", "string into object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Decode<Request>(c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  }
}

TEST(JsonDecode, RejectsMalformedAndEmptyBodies) {
  for (const char* body : {"", "   \n", "{", R"({"age": })", R"({"age": 1,})", "{'a': 1}", R"({"a" 1})", "tru",
                           R"({"username": "open)", "[1,]", "{\"a\": \"\\ud800\"}", "// c\n{}"}) {
    SCOPED_TRACE(body);
    auto r = Decode<Request>(body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  }
  EXPECT_EQ(Decode<Request>("").error().Text(), "json: empty body");
}

TEST(JsonDecode, ReadsOnlyTheFirstValue) {
  // As a stream decoder does: what follows the first value is not read.
  for (const char* body : {R"({"age": 5} trailing)", R"({"age": 5}})", R"({"age": 5}{"age": 6})", " {\"age\": 5}\n"}) {
    SCOPED_TRACE(body);
    auto r = Decode<Request>(body);
    ASSERT_TRUE(r) << r.error().Text();
    // In the third body the second object's 6 must not replace the 5.
    EXPECT_EQ(r->age, 5);
  }
}

TEST(JsonDecode, NumbersConvertExactly) {
  struct Case {
    const char* text;
    double want;
  };
  // Texts whose nearest double a fast approximate conversion misses.
  const Case cases[] = {{"9.994906808226347", 9.994906808226347},
                        {"19.531249999999996", 19.531249999999996},
                        {"1.8088101387491814e-140", 1.8088101387491814e-140},
                        {"0.30000000000000004", 0.30000000000000004},
                        {"-0", -0.0},
                        {"1e-400", 0.0},
                        {"150000", 150000.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Decode<Request>(std::string(R"({"price": )") + c.text + "}");
    ASSERT_TRUE(r) << r.error().Text();
    // Compared with ==, so a result one unit off in the last place fails. 1e-400 is too small for
    // a double and becomes 0, whereas 1e400 is refused as out of range in the test of bad values.
    EXPECT_EQ(r->price, c.want);
  }
  auto big = Decode<Request>(R"({"age": -0, "count": 4294967295})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->count, 4294967295u);
  // One past the largest 32-bit unsigned value, 4294967295: refused, not wrapped to 0.
  EXPECT_FALSE(Decode<Request>(R"({"count": 4294967296})"));
}

TEST(JsonDecode, StringsAreUnescapedAndInvalidUtf8Replaced) {
  auto r =
      Decode<Request>("{\"username\": \"a\\n\\\"b\\u00e9\\ud83d\\ude00z\", \"tags\": [\"x\xff\xfey\", \"\xe2\x82\"]}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->username, "a\n\"b\xC3\xA9\xF0\x9F\x98\x80z");
  ASSERT_EQ(r->tags.size(), 2u);
  EXPECT_EQ(r->tags[0], "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  // A three-byte sequence cut after two bytes gives one U+FFFD (EF BF BD) per byte, not one for
  // the whole sequence.
  EXPECT_EQ(r->tags[1], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonDecode, NulInAnyTextFailsTheDecode) {
  // The database cuts text at a NUL (and refuses one in jsonb): no member
  // that would be stored takes one, escaped or raw.
  const char* cases[][2] = {
      {R"({"username": "Bo\u0000b"})", "(field username)"},
      {R"({"username": "\u0000"})", "(field username)"},
      {R"({"phone": "08\u0000"})", "(field phone)"},
      {R"({"tags": ["a", "b\u0000"]})", "(field tags[1])"},
      {R"({"lab_test_ids": ["\u0000"]})", "(field lab_test_ids[0])"},
      {R"({"item": {"name": "x\u0000"}})", "(field item.name)"},
      {R"({"items": [{"name": "ok"}, {"name": "\u0000"}]})", "(field items[1].name)"},
      {R"({"scores": {"a\u0000b": 1}})", "(field scores)"},
      {R"({"extra": "\u0000"})", "(field extra)"},
      {R"({"extra": {"k": [1, {"deep": "x\u0000"}]}})", "(field extra)"},
      {R"({"extra": {"\u0000": 1}})", "(field extra)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    auto r = Decode<Request>(c[0]);
    ASSERT_FALSE(r);
    // The whole message is compared, path included. For a map key or a NUL deep inside raw JSON
    // the path stops at the member, as in scores and extra.
    EXPECT_EQ(r.error().Text(), std::string("json: NUL character in text ") + c[1]);
  }
  // Unescaped, a NUL is no JSON at all.
  EXPECT_FALSE(Decode<Request>(std::string("{\"username\": \"Bo") + '\0' + "b\"}"));

  // Keys and values no member takes are not looked at.
  auto skipped = Decode<Request>(R"({"unknown": "a\u0000", "a\u0000": 1, "username": "budi"})");
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(skipped->username, "budi");
}

TEST(JsonDecode, RawJsonKeepsAnyValue) {
  struct Case {
    const char* body;
    const char* want;
  };
  // A null is kept here as the text "null", and 12.50 keeps its trailing zero because the number
  // is never converted.
  const Case cases[] = {{R"({"extra": null})", "null"},
                        {R"({"extra": 12.50})", "12.50"},
                        {R"({"extra": "s"})", R"("s")"},
                        {R"({"extra": []})", "[]"},
                        {R"({"extra": {}})", "{}"},
                        {R"({"extra": [[], {}, [1, [2]], {"a": {"b": []}}]})", R"([[],{},[1,[2]],{"a":{"b":[]}}])"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Decode<Request>(c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->extra.text, c.want);
  }
  auto absent = Decode<Request>("{}");
  ASSERT_TRUE(absent);
  // Empty text therefore means that the key was absent, which differs from an explicit null.
  EXPECT_TRUE(absent->extra.text.empty());
}

TEST(JsonDecode, RoundTripsWithTheEncoder) {
  Request in;
  in.username = "u<&>";
  in.age = 31;
  in.price = 19.531249999999996;
  in.phone = "0812";
  in.lab_test_ids = List<std::string>({"a"});
  in.patient_id = platform::Uuid::New();
  in.items = {Item{"x", 2}};
  // Already in the compact form that decoding produces, so the second encoding can match the
  // first.
  in.extra.text = R"({"k":[1,2]})";
  std::string text = platform::json::ToJSON(in);
  auto out = Decode<Request>(text);
  ASSERT_TRUE(out) << out.error().Text();
  // Compares the two encodings instead of the records, since Request defines no equality; this
  // also covers the members left at their defaults.
  EXPECT_EQ(platform::json::ToJSON(*out), text);
}

TEST(JsonDecode, DeepNestingIsBounded) {
  // The brackets balance, so the depth is the only reason to refuse this. The limit lies somewhere
  // between the 100 levels accepted below and these 5000.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_FALSE(Decode<Request>(R"({"extra": )" + deep + "}"));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  auto r = Decode<Request>(R"({"extra": )" + ok + "}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->extra.text, ok);
}

}  // namespace
