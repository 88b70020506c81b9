/*
 * Turns rule texts into Rule lists and tests single values against them, as the non-template half
 * of validation. The templates in the header call ParseRules when a type's rules are first needed,
 * walk the members, pass values as a View to Check and report a false result through AddFailure.
 * There the failing Name chain becomes the field text and GetErrorMessage supplies the wording.
 * ToResponseErrors then maps the collected failures to response entries. Parsed rules point into
 * the declared rule text, which must outlive them.
 */
#include "platform/validator/validator.hpp"

#include <charconv>

#include "platform/validator/rules.hpp"

namespace validator {

namespace detail {

namespace {

// Runs only while rule texts are parsed, not for each value checked. A tag accepted by
// CheckRuleText but absent from this table would be treated as required, so a new rule has to be
// added in both places, and in Check.
RuleKind KindOf(std::string_view tag) {
  static constexpr std::pair<std::string_view, RuleKind> kKinds[] = {
      {"required", RuleKind::kRequired},
      {"omitempty", RuleKind::kOmitEmpty},
      {"dive", RuleKind::kDive},
      {"min", RuleKind::kMin},
      {"max", RuleKind::kMax},
      {"len", RuleKind::kLen},
      {"gte", RuleKind::kGte},
      {"lte", RuleKind::kLte},
      {"gt", RuleKind::kGt},
      {"oneof", RuleKind::kOneOf},
      {"uuid", RuleKind::kUuid},
      {"email", RuleKind::kEmail},
      {"numeric", RuleKind::kNumeric},
      {"alphanum", RuleKind::kAlphanum},
      {"eqfield", RuleKind::kEqField},
      {"nik", RuleKind::kNik},
      {"phone_id", RuleKind::kPhoneId},
      {"date", RuleKind::kDate},
      {"past_date", RuleKind::kPastDate},
      {"future_date", RuleKind::kFutureDate},
      {"nip", RuleKind::kNip},
      {"no_html", RuleKind::kNoHtml},
      {"alpha_space", RuleKind::kAlphaSpace},
      {"password_strength", RuleKind::kPasswordStrength},
  };
  for (const auto& [name, kind] : kKinds)
    if (name == tag) return kind;
  // Unreachable: rule names are checked when the record is compiled.
  return RuleKind::kRequired;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words of a oneof parameter: blank-separated, a 'quoted word' may hold
// blanks, and quotes are dropped from every word.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (IsBlank(s[i])) {
      ++i;
      continue;
    }
    size_t end;
    // A quote opens a quoted word only at the start of a word and only if a closing quote follows.
    // So 'in progress' done gives "in progress" and "done", while an unclosed 'a b falls back to
    // splitting at blanks and gives "a" and "b".
    size_t close = s[i] == '\'' ? s.find('\'', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos) {
      end = close + 1;
    } else {
      end = i;
      while (end < s.size() && !IsBlank(s[end])) ++end;
    }
    std::string word;
    for (size_t k = i; k < end; ++k)
      if (s[k] != '\'') word.push_back(s[k]);
    out.push_back(std::move(word));
    i = end;
  }
  return out;
}

enum class Cmp { kGe, kLe, kGt, kEq };

// Each caller passes two operands of one type, so no signed value is silently converted for the
// comparison.
template <class A, class B>
bool Compare(A a, B b, Cmp op) {
  switch (op) {
    case Cmp::kGe:
      return a >= b;
    case Cmp::kLe:
      return a <= b;
    case Cmp::kGt:
      return a > b;
    case Cmp::kEq:
      return a == b;
  }
  return false;
}

// Chooses what is measured: characters for text, the stored size for lists, UUIDs and raw JSON,
// the value itself for numbers. Kinds without a measure, such as bool and date, fail every
// comparison.
bool CompareRule(const Rule& rule, const View& v, Cmp op) {
  switch (v.kind) {
    case View::Kind::kText:
      return Compare(static_cast<int64_t>(rules::RuneCount(v.text)), rule.integer, op);
    case View::Kind::kList:
    case View::Kind::kUuid:
    case View::Kind::kRaw:
      return Compare(static_cast<int64_t>(v.size), rule.integer, op);
    case View::Kind::kInt:
      // Whole limits are compared as integers because a double cannot hold every int64_t beyond
      // 2^53. With a limit of 2.5 the value 2 is compared as 2.0 instead and fails kGe.
      if (rule.has_integer) return Compare(v.i, rule.integer, op);
      return Compare(static_cast<double>(v.i), rule.number, op);
    case View::Kind::kUint:
      if (rule.has_integer) {
        // Casting a negative limit to uint64_t would wrap it to a huge number. Any unsigned value
        // is above such a limit, so kGe and kGt hold and the others fail.
        if (rule.integer < 0) return op == Cmp::kGe || op == Cmp::kGt;
        return Compare(v.u, static_cast<uint64_t>(rule.integer), op);
      }
      return Compare(static_cast<double>(v.u), rule.number, op);
    case View::Kind::kFloat:
      return Compare(v.f, rule.number, op);
    case View::Kind::kTime: {
      // Against the current instant; the parameter is not used.
      if (op == Cmp::kEq) return false;
      platform::Time now = platform::Time::NowUTC();
      // A view of kind kTime must carry a non-null time pointer; MakeView points it at the member
      // itself.
      const platform::Time& t = *v.time;
      // Built from operator< alone, so an instant equal to now satisfies both kGe and kLe but not
      // kGt.
      if (op == Cmp::kGe) return !(t < now);
      if (op == Cmp::kLe) return !(now < t);
      return now < t;
    }
    default:
      return false;
  }
}

}  // namespace

RuleList ParseRules(std::string_view rule_text) {
  RuleList out;
  // Without this return the loop would run once on empty text and yield a rule with an empty tag,
  // which KindOf maps to kRequired.
  if (rule_text.empty()) return out;
  size_t pos = 0;
  // After the last item pos is size() + 1, which ends the loop. Commas split before anything else
  // is read, so a oneof word cannot contain one, even in quotes.
  while (pos <= rule_text.size()) {
    size_t comma = rule_text.find(',', pos);
    if (comma == std::string_view::npos) comma = rule_text.size();
    std::string_view item = rule_text.substr(pos, comma - pos);
    pos = comma + 1;
    size_t eq = item.find('=');
    Rule r;
    // Both tag and param are views into rule_text, not copies. Without an = sign eq is npos, and
    // substr then takes the whole item as the tag.
    r.tag = item.substr(0, eq);
    r.param = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    r.kind = KindOf(r.tag);
    if (!r.param.empty()) {
      std::string_view num = r.param;
      // std::from_chars accepts a leading minus but not a plus, so the plus is removed first.
      if (num.front() == '+') num.remove_prefix(1);
      const char* end = num.data() + num.size();
      // Parses the same text twice, and each flag is set only if the whole text was consumed. "3"
      // sets both; "2.5" sets has_number only, because the integer parse stops at the point.
      auto [p1, e1] = std::from_chars(num.data(), end, r.number);
      r.has_number = e1 == std::errc() && p1 == end;
      auto [p2, e2] = std::from_chars(num.data(), end, r.integer);
      r.has_integer = e2 == std::errc() && p2 == end;
      // Sizes are compared with integer alone, so a limit of 2.5 leaves 2 there, while number
      // keeps 2.5 for numeric values.
      if (!r.has_integer && r.has_number) r.integer = static_cast<int64_t>(r.number);
    }
    if (r.kind == RuleKind::kOneOf) r.words = SplitWords(r.param);
    out.push_back(std::move(r));
  }
  return out;
}

// Answers for one value and one rule, without recording anything. The text formats fail on a view
// that is not text, except that uuid also accepts a Uuid and numeric accepts the number kinds.
bool Check(const Rule& rule, const View& v) {
  const bool text = v.kind == View::Kind::kText;
  switch (rule.kind) {
    case RuleKind::kMin:
    case RuleKind::kGte:
      return CompareRule(rule, v, Cmp::kGe);
    case RuleKind::kMax:
    case RuleKind::kLte:
      return CompareRule(rule, v, Cmp::kLe);
    case RuleKind::kGt:
      return CompareRule(rule, v, Cmp::kGt);
    case RuleKind::kLen:
      return v.kind != View::Kind::kTime && CompareRule(rule, v, Cmp::kEq);
    case RuleKind::kOneOf: {
      // Declared outside the branches because value may point into it until the word loop ends. An
      // integer is compared in its decimal form, so 2 matches the word "2" but not "02".
      std::string number;
      std::string_view value;
      if (text) {
        value = v.text;
      } else if (v.kind == View::Kind::kInt) {
        number = std::to_string(v.i);
        value = number;
      } else if (v.kind == View::Kind::kUint) {
        number = std::to_string(v.u);
        value = number;
      } else {
        return false;
      }
      for (const auto& w : rule.words)
        if (w == value) return true;
      return false;
    }
    case RuleKind::kUuid:
      return v.kind == View::Kind::kUuid || (text && rules::IsLowerUuid(v.text));
    case RuleKind::kEmail:
      return text && rules::IsEmail(v.text);
    case RuleKind::kNumeric:
      return v.kind == View::Kind::kInt || v.kind == View::Kind::kUint || v.kind == View::Kind::kFloat ||
             (text && rules::IsNumeric(v.text));
    case RuleKind::kAlphanum:
      return text && rules::IsAlphanum(v.text);
    case RuleKind::kNik:
      return text && rules::IsNik(v.text);
    case RuleKind::kPhoneId:
      return text && rules::IsPhoneId(v.text);
    case RuleKind::kDate:
      return text && rules::IsDate(v.text);
    case RuleKind::kPastDate:
      return text && rules::IsPastDate(v.text, platform::Time::NowUTC());
    case RuleKind::kFutureDate:
      return text && rules::IsFutureDate(v.text, platform::Time::NowUTC());
    case RuleKind::kNip:
      return text && rules::IsNip(v.text);
    case RuleKind::kNoHtml:
      return text && rules::HasNoHtml(v.text);
    case RuleKind::kAlphaSpace:
      return text && rules::IsAlphaSpace(v.text);
    case RuleKind::kPasswordStrength:
      return text && rules::IsStrongPassword(v.text);
    // CheckValue answers required itself, since a present optional counts as having a value even
    // when its content is empty. This branch looks at the view alone.
    case RuleKind::kRequired:
      return v.has_value;
    case RuleKind::kOmitEmpty:
    case RuleKind::kDive:
    case RuleKind::kEqField:
      return true;  // handled by the walk
  }
  return false;
}

// Recurses to the root, whose base is the member name, then appends one bracket per level on the
// way back, giving for example name[1][0]. The parent pointers refer to Names in the callers'
// stack frames, so this must run while the walk is still inside them. A nested record starts a new
// root, so its fields carry no outer path.
std::string Name::Build() const {
  if (!parent) return std::string(base);
  std::string out = parent->Build();
  out.push_back('[');
  if (key) {
    out.append(*key);
  } else {
    out.append(std::to_string(index));
  }
  out.push_back(']');
  return out;
}

// Copies tag and parameter into strings, so the error does not depend on the rule's views. The
// field is built first because the message needs it.
void AddFailure(std::vector<ValidationError>& out, const Name& name, const Rule& rule) {
  ValidationError e;
  e.field = name.Build();
  e.tag = std::string(rule.tag);
  e.value = std::string(rule.param);
  e.message = GetErrorMessage(rule.tag, e.field, rule.param);
  out.push_back(std::move(e));
}

}  // namespace detail

Validator New() { return Validator(); }

// Selects by tag text, so a tag renamed in the rule table must be renamed here too. For min,
// username and 3 the result is "username minimal 3 karakter"; the format rules return fixed
// sentences that leave out field and param.
std::string GetErrorMessage(std::string_view tag, std::string_view field, std::string_view param) {
  auto cat = [](std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size() + d.size());
    out.append(a).append(b).append(c).append(d);
    return out;
  };
  if (tag == "required") return cat(field, " wajib diisi");
  if (tag == "min") return cat(field, " minimal ", param, " karakter");
  if (tag == "max") return cat(field, " maksimal ", param, " karakter");
  if (tag == "len") return cat(field, " harus ", param, " karakter");
  if (tag == "gte") return cat(field, " harus lebih dari atau sama dengan ", param);
  if (tag == "lte") return cat(field, " harus kurang dari atau sama dengan ", param);
  if (tag == "oneof") return cat(field, " harus salah satu dari: ", param);
  if (tag == "email") return "Format email tidak valid";
  if (tag == "uuid") return "Format UUID tidak valid";
  if (tag == "date") return "Format tanggal tidak valid (YYYY-MM-DD)";
  if (tag == "nik") return "NIK harus 16 digit angka";
  if (tag == "nip") return "Format NIP tidak valid";
  if (tag == "phone_id") return "Format nomor telepon tidak valid";
  if (tag == "past_date") return "Tanggal harus di masa lalu";
  if (tag == "future_date") return "Tanggal harus di masa depan";
  if (tag == "no_html") return "Tidak boleh mengandung HTML tags";
  if (tag == "alpha_space") return "Hanya boleh mengandung huruf dan spasi";
  if (tag == "password_strength")
    return "Password harus mengandung huruf besar, huruf kecil, angka, dan karakter khusus";
  // The tags gt, numeric, alphanum and eqfield have no wording of their own and end here.
  return cat(field, " tidak valid");
}

std::vector<platform::ErrorEntry> ToResponseErrors(const std::vector<ValidationError>& errors) {
  std::vector<platform::ErrorEntry> out;
  out.reserve(errors.size());
  // Keeps the order of the failures and leaves out the rule parameter, which reaches the response
  // only where the message includes it.
  for (const auto& e : errors) out.push_back({e.field, e.tag, e.message});
  return out;
}

}  // namespace validator
