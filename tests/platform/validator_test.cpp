/*
 * Runs one shared validator over small described records and compares the failures it reports by
 * field, tag, parameter and message. The rules sit in a static table beside each record's members,
 * and the tests start from a valid record and break chosen members, so a reported failure points
 * at the change. Single text rules come first, then lists, numbers, nested records and times. The
 * last tests cover messages, JSON in both directions and use from several threads.
 */
#include "platform/validator/validator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/validator/rules.hpp"

namespace {

using platform::List;
using validator::ValidationError;
using Rules = std::pair<std::string_view, std::string_view>;

// Constant and shared by the tests below, including the one that calls it from eight threads at
// once.
const validator::Validator kValidator = validator::New();

// ---- one text member per rule --------------------------------------------------

#define ONE_RULE(Rec, rule_text)                         \
  struct Rec {                                           \
    std::string v;                                       \
    static constexpr Rules rules[] = {{"v", rule_text}}; \
  };                                                     \
  BOOST_DESCRIBE_STRUCT(Rec, (), (v))

// Each line makes a record whose only member, v, carries one rule. A rule name has to be part of a
// type because the rules are compile-time constants, so the tests can't pass it in as a value.
ONE_RULE(NikRec, "nik")
ONE_RULE(NipRec, "nip")
ONE_RULE(PhoneRec, "phone_id")
ONE_RULE(DateRec, "date")
ONE_RULE(PastRec, "past_date")
ONE_RULE(FutureRec, "future_date")
ONE_RULE(NoHtmlRec, "no_html")
ONE_RULE(AlphaSpaceRec, "alpha_space")
ONE_RULE(PasswordRec, "password_strength")
ONE_RULE(UuidRec, "uuid")
ONE_RULE(EmailRec, "email")
ONE_RULE(NumericRec, "numeric")
ONE_RULE(AlphanumRec, "alphanum")

template <class R>
std::vector<ValidationError> RunOne(std::string text) {
  // The text is set on a plain, non-optional member, so an empty text still reaches the rule; the
  // "nik" and "numeric" cases with "" depend on that.
  R r;
  r.v = std::move(text);
  return kValidator.Validate(r);
}

using Runner = std::vector<ValidationError> (*)(std::string);
// Links a rule's name to the function that runs it and to the message it must give. The last two
// rules have no message of their own and get the general one, built from the field name v.
const std::map<std::string_view, std::pair<Runner, std::string_view>> kRules = {
    {"nik", {&RunOne<NikRec>, "NIK harus 16 digit angka"}},
    {"nip", {&RunOne<NipRec>, "Format NIP tidak valid"}},
    {"phone_id", {&RunOne<PhoneRec>, "Format nomor telepon tidak valid"}},
    {"date", {&RunOne<DateRec>, "Format tanggal tidak valid (YYYY-MM-DD)"}},
    {"past_date", {&RunOne<PastRec>, "Tanggal harus di masa lalu"}},
    {"future_date", {&RunOne<FutureRec>, "Tanggal harus di masa depan"}},
    {"no_html", {&RunOne<NoHtmlRec>, "Tidak boleh mengandung HTML tags"}},
    {"alpha_space", {&RunOne<AlphaSpaceRec>, "Hanya boleh mengandung huruf dan spasi"}},
    {"password_strength",
     {&RunOne<PasswordRec>, "Password harus mengandung huruf besar, huruf kecil, angka, dan karakter khusus"}},
    {"uuid", {&RunOne<UuidRec>, "Format UUID tidak valid"}},
    {"email", {&RunOne<EmailRec>, "Format email tidak valid"}},
    {"numeric", {&RunOne<NumericRec>, "v tidak valid"}},
    {"alphanum", {&RunOne<AlphanumRec>, "v tidak valid"}},
};

std::string UtcDate(int days_from_today) {
  // Steps by whole days of 86400 seconds from the current UTC time, then keeps only the date: at
  // 15:00 on 1 March, -1 gives the last day of February.
  platform::Time now = platform::Time::NowUTC();
  return platform::Time::FromUnix(now.sec + int64_t{days_from_today} * 86400).FormatDate();
}

TEST(Validator, TextRules) {
  struct Case {
    std::string_view rule;
    std::string text;
    bool ok;
  };
  // Taken from the clock so that the past and future cases stay right on whatever day the test
  // runs.
  const std::string yesterday = UtcDate(-1), today = UtcDate(0), tomorrow = UtcDate(1);
  // The rows sit close to each rule's edge. A NIP has 9 or 18 digits, so 10 fails. Today counts as
  // past but not as future. A "<" alone is no tag; it takes a later ">" to make one, even across a
  // line break. A UUID must be lower case with its hyphens, and with nothing around it.
  const Case cases[] = {
      {"nik", "3201234567890123", true},
      {"nik", "320123456789012", false},
      {"nik", "320123456789012a", false},
      {"nik", "32012345678901234", false},
      {"nik", "", false},
      {"nip", "123456789", true},
      {"nip", "123456789012345678", true},
      {"nip", "1234567890", false},
      {"nip", "12345678a", false},
      {"phone_id", "0812-3456-7890", true},
      {"phone_id", "+62 812 3456 7890", true},
      {"phone_id", "62 812 3456 7890", true},
      {"phone_id", "021 555 1234", true},
      {"phone_id", "081234567", true},  // also a fixed-line shape: 0, 3 + 6 digits
      {"phone_id", "0812 345", false},
      {"phone_id", "08123456789012", false},
      {"phone_id", "+62 21 555 1234", false},
      {"phone_id", "0812\t34567890", false},
      {"phone_id", "", false},
      {"date", "2024-02-29", true},
      {"date", "0001-01-01", true},
      {"date", "9999-12-31", true},
      {"date", "0000-01-01", false},  // there is no year 0; the database refuses it
      {"date", "0000-02-29", false},
      {"date", "2023-02-29", false},
      {"date", "2024-2-5", false},
      {"date", "2024-02-05T00:00:00", false},
      {"date", "2024-13-01", false},
      {"date", "2024-04-31", false},
      {"date", " 2024-02-05", false},
      {"past_date", yesterday, true},
      {"past_date", today, true},  // UTC midnight has passed
      {"past_date", tomorrow, false},
      {"past_date", "yesterday", false},
      {"past_date", "0000-12-31", false},
      {"future_date", tomorrow, true},
      {"future_date", today, false},
      {"future_date", yesterday, false},
      {"no_html", "plain text", true},
      {"no_html", "a < b", true},
      {"no_html", "a > b < c", true},
      {"no_html", "<b>bold</b>", false},
      {"no_html", "x <y z> w", false},
      {"no_html", "<\n>", false},
      {"alpha_space", "Budi Santoso", true},
      {"alpha_space", "a\tb\nc\fd\re", true},
      {"alpha_space", "", false},
      {"alpha_space", "Budi1", false},
      {"alpha_space", "Budi-S", false},
      {"alpha_space", "a\vb", false},
      {"alpha_space", "Andr\xC3\xA9", false},
      {"password_strength", "Abcdef1\\", true},
      {"password_strength", "Abcdefg1", false},
      {"password_strength", "Ab1!", false},
      {"password_strength", "abcdef1!", false},
      {"password_strength", "ABCDEF1!", false},
      {"password_strength", "Abcdefg!", false},
      {"password_strength", "Abcdef1 ", false},
      {"password_strength", "Abcdef1~", false},
      {"password_strength", "Abcdef1`", false},
      {"uuid", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"uuid", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", false},
      {"uuid", "3f2504e04f8911d39a0c0305e82c3301", false},
      {"uuid", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", false},
      {"uuid", "3f2504e0-4f89-11d3-9a0c-0305e82c3301\n", false},
      {"email", "budi@example.com", true},
      {"email", "budi.santoso+tag@sub.example.co.id", true},
      {"email", "budi", false},
      {"email", "budi@", false},
      {"email", "@example.com", false},
      {"email", "a b@example.com", false},
      {"email", "budi@@example.com", false},
      {"email", "budi@localhost", false},
      {"email", ".budi@example.com", false},
      {"numeric", "123", true},
      {"numeric", "-1.5", true},
      {"numeric", "+0.25", true},
      {"numeric", "1.", false},
      {"numeric", ".5", false},
      {"numeric", "1e5", false},
      {"numeric", "", false},
      {"alphanum", "abc123XYZ", true},
      {"alphanum", "abc 123", false},
      {"alphanum", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on \"" + c.text + "\"");
    // Looks the rule up with at(), so a misspelt name in the table throws here instead of passing
    // unnoticed.
    const auto& [run, message] = kRules.at(c.rule);
    auto errs = run(c.text);
    if (c.ok) {
      // The message reads errs[0] only when the check fails, and then the list has at least one
      // entry.
      EXPECT_TRUE(errs.empty()) << errs[0].message;
    } else {
      // Stops the test on any other count, since the lines below index the first failure.
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].field, "v");
      EXPECT_EQ(errs[0].tag, c.rule);
      // The value of a failure is the rule's parameter and not the rejected text. These rules take
      // no parameter, so it is empty.
      EXPECT_EQ(*errs[0].value, "");
      EXPECT_EQ(errs[0].message, message);
    }
  }
}

TEST(Validator, PasswordSpecialCharacters) {
  // The quote and the backslash are escaped, so each pair in the source is one character; the size
  // check below catches a slip in the list.
  const std::string specials = "!@#$%^&*()_+-=[]{};':\"\\|,.<>/?";
  ASSERT_EQ(specials.size(), 30u);
  // "Abcdef1" already has an upper-case letter, a lower-case letter and a digit. The added
  // character makes it eight long and is the only thing left to decide the result.
  for (char c : specials) EXPECT_TRUE(validator::rules::IsStrongPassword(std::string("Abcdef1") + c)) << c;
}

TEST(Validator, RuneCount) {
  EXPECT_EQ(validator::rules::RuneCount("abc"), 3u);
  // Each accented letter takes two bytes, so five bytes count as three characters.
  EXPECT_EQ(validator::rules::RuneCount("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(validator::rules::RuneCount("\xF0\x9F\x98\x80"), 1u);
  // Bytes that can't be part of valid UTF-8 count as one character each, so broken text still has
  // a length.
  EXPECT_EQ(validator::rules::RuneCount("\xFF\xFE"), 2u);
}

// ---- records -------------------------------------------------------------------

struct CreateUserRequest {
  std::string username;
  std::string password;
  std::string email;
  std::optional<std::string> phone;
  std::string gender;
  // Rules run from left to right. With "omitempty" in front, an absent phone skips the check of
  // its format.
  static constexpr Rules rules[] = {
      {"username", "required,min=3,max=50"},
      {"password", "required,min=8,password_strength"},
      {"email", "required,email"},
      {"phone", "omitempty,phone_id"},
      {"gender", "required,oneof=male female"},
  };
};
// Lists the members by name for the validator. Their order here is also the order in which
// failures are reported.
BOOST_DESCRIBE_STRUCT(CreateUserRequest, (), (username, password, email, phone, gender))

CreateUserRequest ValidUser() {
  // Passes every rule of the record, so a test that changes one member sees only the failures of
  // that change.
  CreateUserRequest r;
  r.username = "budi";
  r.password = "Rahasia1!";
  r.email = "budi@example.com";
  r.gender = "male";
  return r;
}

struct Failure {
  // Holds copies of the four texts, so an expected list can be written in place and compared as a
  // whole.
  std::string field, tag, value, message;
  friend bool operator==(const Failure&, const Failure&) = default;
  // Lets the test library print the fields of both lists when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << "{" << f.field << ", " << f.tag << ", " << f.value << ", " << f.message << "}";
  }
};

template <class T>
std::vector<Failure> Failures(const T& rec) {
  std::vector<Failure> out;
  // Keeps the order in which the validator reports, so the comparisons that use it check order as
  // well as content.
  for (auto& e : kValidator.Validate(rec)) out.push_back({e.field, e.tag, *e.value, e.message});
  return out;
}

TEST(Validator, ValidRecordGivesNoFailures) { EXPECT_TRUE(kValidator.Validate(ValidUser()).empty()); }

TEST(Validator, FirstFailurePerFieldOnly) {
  auto r = ValidUser();
  // An empty password also breaks the length and strength rules, yet only "required" is reported,
  // because a field stops at its first failure.
  r.password = "";
  EXPECT_EQ(Failures(r), (std::vector<Failure>{{"password", "required", "", "password wajib diisi"}}));
  // Five characters with all four kinds, so the minimum of 8 is the first rule to fail, and its
  // parameter comes back as the value.
  r.password = "Abc1!";
  EXPECT_EQ(Failures(r), (std::vector<Failure>{{"password", "min", "8", "password minimal 8 karakter"}}));
  // Exactly eight characters, which passes the minimum and leaves the strength rule to fail.
  r.password = "abcdefgh";
  EXPECT_EQ(Failures(r), (std::vector<Failure>{{"password", "password_strength", "",
                                                "Password harus mengandung huruf besar, huruf kecil, angka, dan "
                                                "karakter khusus"}}));
}

TEST(Validator, OptionalAbsentSkipsPresentEmptyIsChecked) {
  auto r = ValidUser();
  EXPECT_TRUE(Failures(r).empty());
  // An optional that holds "" is present, so "omitempty" doesn't skip it, and the empty text fails
  // as a phone number.
  r.phone = "";
  EXPECT_EQ(Failures(r), (std::vector<Failure>{{"phone", "phone_id", "", "Format nomor telepon tidak valid"}}));
  r.phone = "0812-3456-7890";
  EXPECT_TRUE(Failures(r).empty());
}

TEST(Validator, FailuresFollowMemberOrder) {
  CreateUserRequest r = ValidUser();
  // Breaks the later member first, to show that the report follows the record and not the order of
  // the changes.
  r.gender = "other";
  r.username = "ab";
  EXPECT_EQ(Failures(r), (std::vector<Failure>{
                             {"username", "min", "3", "username minimal 3 karakter"},
                             {"gender", "oneof", "male female", "gender harus salah satu dari: male female"},
                         }));
}

TEST(Validator, TextLengthCountsCharacters) {
  auto r = ValidUser();
  r.username = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three characters, six bytes
  EXPECT_TRUE(Failures(r).empty());
  // One character over the maximum of 50.
  r.username = std::string(51, 'a');
  EXPECT_EQ(Failures(r), (std::vector<Failure>{{"username", "max", "50", "username maksimal 50 karakter"}}));
}

struct OrderRequest {
  // This list type tells null from empty, which the cases below need: null fails "required", while
  // an empty list passes it and fails "min=1".
  List<std::string> lab_test_ids;
  int severity = 0;
  List<int> items;
  std::vector<std::string> tags;
  std::optional<int> priority;
  std::optional<std::string> note;
  double dose = 0;
  int64_t age = 0;
  std::string code;
  // What "min" measures depends on the member: the value of a number, the count of a list, the
  // characters of a text. Rules before "dive" apply to the list and those after it to each
  // element.
  static constexpr Rules rules[] = {
      {"lab_test_ids", "required,min=1,dive,uuid"},
      {"severity", "min=1,max=5"},
      {"items", "required,min=1"},
      {"tags", "omitempty,dive,alphanum"},
      {"priority", "required,oneof=1 2 3"},
      {"note", "min=3"},
      {"dose", "gte=0.5,lte=10"},
      {"age", "gt=0"},
      {"code", "len=4"},
  };
};
BOOST_DESCRIBE_STRUCT(OrderRequest, (), (lab_test_ids, severity, items, tags, priority, note, dose, age, code))

OrderRequest ValidOrder() {
  // Several values sit on their limit: the dose is 0.5 under "gte=0.5", the note has three
  // characters under "min=3", and one item meets "min=1". An off-by-one in any of these rules
  // would break the valid order itself.
  OrderRequest r;
  r.lab_test_ids = List<std::string>({"3f2504e0-4f89-11d3-9a0c-0305e82c3301"});
  r.severity = 3;
  r.items = List<int>({1});
  r.priority = 2;
  r.note = "abc";
  r.dose = 0.5;
  r.age = 1;
  r.code = "A1B2";
  return r;
}

TEST(Validator, ListsNumbersAndOptionals) {
  EXPECT_TRUE(Failures(ValidOrder()).empty());
  struct Case {
    const char* name;
    void (*change)(OrderRequest&);
    std::vector<Failure> want;
  };
  // Each case changes one member of a valid order and lists all failures expected, so a rule that
  // wrongly touched another member would show too.
  const Case cases[] = {
      {"upper-case uuid element",
       [](OrderRequest& r) {
         // The first two elements are valid, so the index in the field name must be 2, counted
         // from zero.
         r.lab_test_ids =
             List<std::string>({"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"});
       },
       {{"lab_test_ids[2]", "uuid", "", "Format UUID tidak valid"}}},
      {"every bad element",
       [](OrderRequest& r) {
         // Stopping at the first failure holds for each element by itself, so both bad elements
         // are reported.
         r.lab_test_ids = List<std::string>({"x", "y"});
       },
       {{"lab_test_ids[0]", "uuid", "", "Format UUID tidak valid"},
        {"lab_test_ids[1]", "uuid", "", "Format UUID tidak valid"}}},
      {"null list",
       [](OrderRequest& r) { r.lab_test_ids = List<std::string>(); },
       {{"lab_test_ids", "required", "", "lab_test_ids wajib diisi"}}},
      {"empty list passes required, fails min",
       [](OrderRequest& r) { r.lab_test_ids = List<std::string>::Empty(); },
       {{"lab_test_ids", "min", "1", "lab_test_ids minimal 1 karakter"}}},
      {"number under min",
       [](OrderRequest& r) { r.severity = 0; },
       {{"severity", "min", "1", "severity minimal 1 karakter"}}},
      {"number over max",
       [](OrderRequest& r) { r.severity = 6; },
       {{"severity", "max", "5", "severity maksimal 5 karakter"}}},
      {"empty items",
       [](OrderRequest& r) { r.items = List<int>::Empty(); },
       {{"items", "min", "1", "items minimal 1 karakter"}}},
      {"dive after omitempty",
       [](OrderRequest& r) {
         r.tags = {"ok", "not ok"};
       },
       {{"tags[1]", "alphanum", "", "tags[1] tidak valid"}}},
      {"absent optional fails required",
       [](OrderRequest& r) { r.priority.reset(); },
       {{"priority", "required", "", "priority wajib diisi"}}},
      {"present zero passes required, fails oneof",
       [](OrderRequest& r) { r.priority = 0; },
       {{"priority", "oneof", "1 2 3", "priority harus salah satu dari: 1 2 3"}}},
      {"absent optional fails its first rule",
       [](OrderRequest& r) { r.note.reset(); },
       {{"note", "min", "3", "note minimal 3 karakter"}}},
      {"present empty optional is checked",
       [](OrderRequest& r) { r.note = ""; },
       {{"note", "min", "3", "note minimal 3 karakter"}}},
      {"gte",
       [](OrderRequest& r) { r.dose = 0.49; },
       {{"dose", "gte", "0.5", "dose harus lebih dari atau sama dengan 0.5"}}},
      {"lte",
       [](OrderRequest& r) { r.dose = 10.5; },
       {{"dose", "lte", "10", "dose harus kurang dari atau sama dengan 10"}}},
      {"gt", [](OrderRequest& r) { r.age = 0; }, {{"age", "gt", "0", "age tidak valid"}}},
      {"len", [](OrderRequest& r) { r.code = "ABC"; }, {{"code", "len", "4", "code harus 4 karakter"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a new order each time, so no change carries over into the next case.
    OrderRequest r = ValidOrder();
    c.change(r);
    EXPECT_EQ(Failures(r), c.want);
  }
}

struct Address {
  std::string street;
  std::string postal_code;
  // An empty postal code is skipped, but "1234" is checked in full: it passes "numeric" and then
  // fails "len=5" with its four digits.
  static constexpr Rules rules[] = {{"street", "required"}, {"postal_code", "omitempty,numeric,len=5"}};
};
BOOST_DESCRIBE_STRUCT(Address, (), (street, postal_code))

struct Medicine {
  platform::Uuid medicine_id;
  int quantity = 0;
  // A quantity of 0 already counts as missing, so it fails "required" and "gte=1" isn't reached.
  static constexpr Rules rules[] = {{"medicine_id", "required,uuid"}, {"quantity", "required,gte=1"}};
};
BOOST_DESCRIBE_STRUCT(Medicine, (), (medicine_id, quantity))

struct PrescriptionRequest {
  std::string name;
  Address address;
  std::optional<Address> billing;
  List<Medicine> items;
  // Holds a broken element in the test below to prove that a list without a rule isn't entered.
  std::vector<Medicine> unchecked;  // no dive: elements are not looked at
  std::map<std::string, std::string> notes;
  std::string new_password;
  std::string confirm_password;
  // Neither address nor billing has an entry here. A nested record is still checked by its own
  // rules, unlike the elements of a list, which need "dive". For the map, "dive" leads to its
  // values.
  static constexpr Rules rules[] = {
      {"name", "required,alpha_space"},
      {"items", "required,dive"},
      {"notes", "dive,max=3"},
      {"confirm_password", "eqfield=new_password"},
  };
};
BOOST_DESCRIBE_STRUCT(PrescriptionRequest, (),
                      (name, address, billing, items, unchecked, notes, new_password, confirm_password))

TEST(Validator, NestedRecordsAndElementsUseTheirOwnNames) {
  PrescriptionRequest r;
  r.name = "Budi";
  // The postal code stays empty and billing absent, and neither gives a failure.
  r.address.street = "Jl. Merdeka";
  r.items = List<Medicine>({Medicine{platform::Uuid::New(), 1}});
  r.unchecked = {Medicine{}};
  EXPECT_TRUE(Failures(r).empty());

  r.address.street = "";
  r.address.postal_code = "1234";
  // Once present, the second address is checked like the first: its empty street fails, and its
  // empty postal code is skipped.
  r.billing = Address{};
  // The second item lacks both its id and its quantity. Both failures carry the bare member names,
  // without "items[1]" in front.
  r.items.push_back(Medicine{platform::Uuid{}, 0});
  // "ok" has two characters and passes "max=3", while "long" has four and fails. The key stands in
  // the brackets where a list would have its index.
  r.notes = {{"a", "ok"}, {"b", "long"}};
  r.new_password = "Secret1!";
  r.confirm_password = "Secret2!";
  EXPECT_EQ(Failures(r), (std::vector<Failure>{
                             {"street", "required", "", "street wajib diisi"},
                             {"postal_code", "len", "5", "postal_code harus 5 karakter"},
                             {"street", "required", "", "street wajib diisi"},
                             {"medicine_id", "required", "", "medicine_id wajib diisi"},
                             {"quantity", "required", "", "quantity wajib diisi"},
                             {"notes[b]", "max", "3", "notes[b] maksimal 3 karakter"},
                             {"confirm_password", "eqfield", "new_password", "confirm_password tidak valid"},
                         }));
  // Mends only the last of the seven failures, so six are left.
  r.confirm_password = r.new_password;
  EXPECT_EQ(Failures(r).size(), 6u);
}

struct Referral {
  std::optional<Address> destination;
  std::vector<std::vector<std::string>> codes;
  // The first "dive" enters the outer list, "min=1" then applies to each inner list, and the
  // second "dive" reaches the texts.
  static constexpr Rules rules[] = {{"destination", "required"}, {"codes", "dive,min=1,dive,numeric"}};
};
BOOST_DESCRIBE_STRUCT(Referral, (), (destination, codes))

TEST(Validator, OptionalRecordsAndNestedDive) {
  Referral r;
  // The first inner list passes. The second is empty and fails "min=1" as codes[1]. In the third,
  // "3" is numeric and "x" is not, which gives codes[2][1].
  r.codes = {{"1", "2"}, {}, {"3", "x"}};
  EXPECT_EQ(Failures(r), (std::vector<Failure>{
                             {"destination", "required", "", "destination wajib diisi"},
                             {"codes[1]", "min", "1", "codes[1] minimal 1 karakter"},
                             {"codes[2][1]", "numeric", "", "codes[2][1] tidak valid"},
                         }));
  // Now present, the record passes "required" on the outside, and its own rules find the empty
  // street.
  r.destination = Address{};
  // An empty outer list passes, because "min=1" stands after the first "dive" and has no inner
  // list to apply to.
  r.codes.clear();
  EXPECT_EQ(Failures(r), (std::vector<Failure>{{"street", "required", "", "street wajib diisi"}}));
}

struct Schedule {
  platform::Time starts_at;
  platform::RawJson payload;
  bool agreed = false;
  std::optional<platform::Uuid> room_id;
  static constexpr Rules rules[] = {
      {"starts_at", "required,gt"},
      {"payload", "required"},
      {"agreed", "required"},
      {"room_id", "omitempty,uuid"},
  };
};
BOOST_DESCRIBE_STRUCT(Schedule, (), (starts_at, payload, agreed, room_id))

TEST(Validator, TimesRawValuesAndBooleans) {
  // A time never set, an empty raw value and a false flag all count as missing. The absent room is
  // skipped by "omitempty".
  Schedule s;
  EXPECT_EQ(Failures(s), (std::vector<Failure>{
                             {"starts_at", "required", "", "starts_at wajib diisi"},
                             {"payload", "required", "", "payload wajib diisi"},
                             {"agreed", "required", "", "agreed wajib diisi"},
                         }));
  s.starts_at = platform::Time::NowUTC().Add(std::chrono::hours(1));
  // The text isn't empty, but a JSON null still counts as no value and fails "required".
  s.payload.text = "null";
  s.agreed = true;
  s.room_id = platform::Uuid{};  // a UUID member passes "uuid"
  EXPECT_EQ(Failures(s), (std::vector<Failure>{{"payload", "required", "", "payload wajib diisi"}}));
  s.payload.text = "{}";
  // An hour ago is a set time, so "required" passes and "gt" fails with an empty parameter.
  s.starts_at = platform::Time::NowUTC().Add(-std::chrono::hours(1));
  EXPECT_EQ(Failures(s), (std::vector<Failure>{{"starts_at", "gt", "", "starts_at tidak valid"}}));
}

TEST(Validator, ErrorMessages) {
  struct Case {
    const char* tag;
    const char* param;
    const char* want;
  };
  // The last three rows get the general message: "gt" and "eqfield" are rules in use that have no
  // text of their own, and the third tag isn't known at all. Their parameter doesn't show in the
  // message.
  const Case cases[] = {
      {"required", "", "nama wajib diisi"},
      {"min", "8", "nama minimal 8 karakter"},
      {"max", "50", "nama maksimal 50 karakter"},
      {"len", "16", "nama harus 16 karakter"},
      {"gte", "1", "nama harus lebih dari atau sama dengan 1"},
      {"lte", "9", "nama harus kurang dari atau sama dengan 9"},
      {"oneof", "a b", "nama harus salah satu dari: a b"},
      {"gt", "0", "nama tidak valid"},
      {"eqfield", "x", "nama tidak valid"},
      {"something_else", "", "nama tidak valid"},
  };
  for (const auto& c : cases) EXPECT_EQ(validator::GetErrorMessage(c.tag, "nama", c.param), c.want) << c.tag;
}

TEST(Validator, ToResponseErrorsAndJson) {
  auto r = ValidUser();
  // Breaks one rule without a parameter and one with, since the JSON below differs between the
  // two.
  r.username = "";
  r.gender = "x";
  auto errs = kValidator.Validate(r);
  auto out = validator::ToResponseErrors(errs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].field, "username");
  // The tag of a failure becomes the code of the response error.
  EXPECT_EQ(out[0].code, "required");
  EXPECT_EQ(out[0].message, "username wajib diisi");
  EXPECT_EQ(out[1].code, "oneof");
  // The "value" key is left out where the rule has no parameter, as for "required", and isn't
  // written as an empty text.
  EXPECT_EQ(
      platform::json::ToJSON(errs),
      R"([{"field":"username","tag":"required","message":"username wajib diisi"},)"
      R"({"field":"gender","tag":"oneof","value":"male female","message":"gender harus salah satu dari: male female"}])");
}

TEST(Validator, DecodeThenValidate) {
  // The three bodies differ only in what matters to the phone: absent, empty and null. Absent and
  // null both leave the optional empty and pass, while "" is a present value and is checked.
  auto absent = platform::json::Decode<CreateUserRequest>(
      R"({"username": "budi", "password": "Rahasia1!", "email": "budi@example.com", "gender": "female"})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(kValidator.Validate(*absent).empty());
  auto empty_phone = platform::json::Decode<CreateUserRequest>(
      R"({"username": "budi", "password": "Rahasia1!", "email": "budi@example.com", "gender": "female", "phone": ""})");
  ASSERT_TRUE(empty_phone);
  EXPECT_EQ(Failures(*empty_phone),
            (std::vector<Failure>{{"phone", "phone_id", "", "Format nomor telepon tidak valid"}}));
  auto null_phone = platform::json::Decode<CreateUserRequest>(
      R"({"username": "budi", "password": "Rahasia1!", "email": "budi@example.com", "gender": "female", "phone": null})");
  ASSERT_TRUE(null_phone);
  EXPECT_TRUE(kValidator.Validate(*null_phone).empty());
}

struct FreshType {
  std::string a;
  std::vector<std::string> b;
  // The quotes make "x y" a single choice in spite of its space, so the rule allows two texts: "x
  // y" and "z".
  static constexpr Rules rules[] = {{"a", "required,min=2"}, {"b", "dive,oneof='x y' z"}};
};
BOOST_DESCRIBE_STRUCT(FreshType, (), (a, b))

TEST(Validator, SharedAcrossThreads) {
  // The first use of a type builds its rules; many threads race for it.
  FreshType rec;
  // One character, so "required" passes and "min=2" fails. With the third element of b, the record
  // gives exactly two failures.
  rec.a = "x";
  rec.b = {"x y", "z", "x"};
  std::vector<std::thread> threads;
  // One counter for each thread. Each thread writes only its own element and the totals are read
  // after the joins, so no lock is needed.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Takes t by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto errs = kValidator.Validate(rec);
        // The size is tested first, so a wrong count is noted as bad without indexing past the
        // end.
        if (errs.size() != 2 || errs[0].field != "a" || errs[1].field != "b[2]") ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0);
}

}  // namespace
