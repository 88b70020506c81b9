#pragma once
// Request validation. A request record declares its rules beside its members:
//
//   struct CreateUserRequest {
//     std::string username;
//     std::optional<std::string> phone;
//     platform::List<std::string> lab_test_ids;
//     static constexpr std::pair<std::string_view, std::string_view> rules[] = {
//         {"username", "required,min=3,max=50"},
//         {"phone", "omitempty,phone_id"},
//         {"lab_test_ids", "required,min=1,dive,uuid"}};
//   };
//   BOOST_DESCRIBE_STRUCT(CreateUserRequest, (), (username, phone, lab_test_ids))
//
// Validate walks the described members in declaration order, descends into
// nested records (and, after "dive", into each element of a list or map),
// tries each member's rules in order and stops at its first failure. Rule
// names, parameters and member names are checked when the record is
// compiled; a mistake there is a compile error, never a silent no-op.
//
// The rules and what they mean for each member type:
//   required   text not empty, number not 0, bool true, std::optional present
//              (even "" or 0), platform::List not null (even []), Uuid not
//              nil, Time and Date not zero, RawJson not null. Not allowed on
//              a plain std::vector or std::map, which cannot tell a present
//              empty list from an absent one.
//   omitempty  skips the remaining rules when the member is empty in that
//              sense; a present std::optional is never empty.
//   min, max   text: Unicode characters; number: value; list, map: elements.
//   len        exactly, in the same measure.
//   gte, lte, gt
//              as min/max, gt strictly; on a Time, without a parameter,
//              against the current instant.
//   oneof      text or integer equal to one of the blank-separated words
//              ('quoted words' may hold blanks).
//   uuid       lower-case 8-4-4-4-12 hex text; a Uuid member always passes.
//   email, numeric, alphanum, eqfield (a sibling member's name), dive.
//   nik, nip, phone_id, date, past_date, future_date, no_html, alpha_space,
//   password_strength: the program's rules; they hold only on text members
//   (keep a date-checked member a std::string).
// Rules on a std::optional apply to its value when present; when absent the
// member passes if its first rule is "omitempty" and otherwise fails that
// first rule. Rules on a plain nested record member are not allowed (the
// record's own members carry them).
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace validator {

// One failure. value is the rule's parameter as declared (8 for min=8, the
// word list of oneof), empty for rules without one.
struct ValidationError {
  std::string field;
  std::string tag;
  platform::OmitEmpty<std::string> value;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ValidationError, (), (field, tag, value, message))

// A member's value as the rules see it. A member type of its own takes part
// in validation by giving its View (the customisation point):
//
//   struct UuidText {
//     std::string text;
//     validator::View ValidationView() const { return validator::View::Text(text); }
//   };
//
// Its rules then apply to that view: required and omitempty to has_value;
// min, max, len, uuid, date and the other text rules to text for kText;
// min/max to the value for kInt, kUint, kFloat, to size for kList and kRaw.
// The rule texts of such a member are checked when compiled as for a member
// that is not text (min, max and len take any number).
struct View {
  enum class Kind : uint8_t { kText, kInt, kUint, kFloat, kBool, kList, kUuid, kTime, kDate, kRaw, kOther };
  Kind kind = Kind::kOther;
  bool has_value = true;  // the measure of "required" and "omitempty"
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  size_t size = 0;  // elements of a list or map, bytes of a RawJson, 16 for a Uuid
  const platform::Time* time = nullptr;

  // A text value: present when not empty. The text must outlive the view.
  static View Text(std::string_view t) {
    View v;
    v.kind = Kind::kText;
    v.text = t;
    v.has_value = !t.empty();
    return v;
  }
};

// A type that gives its own View.
template <class T>
concept HasValidationView = requires(const T& t) {
  { t.ValidationView() } -> std::same_as<View>;
};

namespace detail {

enum class RuleKind : uint8_t {
  kRequired,
  kOmitEmpty,
  kDive,
  kMin,
  kMax,
  kLen,
  kGte,
  kLte,
  kGt,
  kOneOf,
  kUuid,
  kEmail,
  kNumeric,
  kAlphanum,
  kEqField,
  kNik,
  kPhoneId,
  kDate,
  kPastDate,
  kFutureDate,
  kNip,
  kNoHtml,
  kAlphaSpace,
  kPasswordStrength,
};

struct Rule {
  RuleKind kind = RuleKind::kRequired;
  std::string_view tag;    // "min"
  std::string_view param;  // "8"
  bool has_number = false;
  bool has_integer = false;
  double number = 0;
  int64_t integer = 0;
  std::vector<std::string> words;  // oneof
};
using RuleList = std::vector<Rule>;

// Parses one member's rule text ("required,min=3"); the text was checked at
// compile time.
RuleList ParseRules(std::string_view rule_text);

using validator::View;

// Checks every rule but omitempty, dive and eqfield.
bool Check(const Rule& rule, const View& v);

// The failing member's name, built only when a failure is recorded: a member
// name, or an element of a list (name[2]) or map (name[key]).
struct Name {
  std::string_view base;
  const Name* parent = nullptr;
  size_t index = 0;
  const std::string* key = nullptr;
  [[nodiscard]] std::string Build() const;
};

void AddFailure(std::vector<ValidationError>& out, const Name& name, const Rule& rule);

// ---- type traits ----------------------------------------------------------

using platform::traits::IsList;
using platform::traits::IsOmit;
using platform::traits::IsOptional;
using platform::traits::IsStringMap;
using platform::traits::IsVector;
using platform::traits::kIsRecord;
using platform::traits::kIsSeq;
using platform::traits::Members;

template <class T>
inline constexpr bool kIsContainer = kIsSeq<T> || IsStringMap<T>::value;
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <class T>
concept HasRules = requires {
  T::rules[0].first;
  T::rules[0].second;
};

// The type the rules look at: optional and OmitEmpty unwrapped.
template <class T>
using Bare = platform::traits::Unwrapped<T>;

template <class T>
struct ElementOf {
  using type = void;
};
template <class T, class A>
struct ElementOf<std::vector<T, A>> {
  using type = T;
};
template <class T>
struct ElementOf<platform::List<T>> {
  using type = T;
};
template <class V, class C, class A>
struct ElementOf<std::map<std::string, V, C, A>> {
  using type = V;
};

template <class D, class T>
using MemberType = std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>;

// ---- compile-time check of the declared rules ------------------------------

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: optional sign, digits, optional fraction.
constexpr bool IsNumberText(std::string_view s, bool integer_only) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (integer_only || s[i] != '.') return false;
  ++i;
  size_t frac = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
  return frac > 0 && i == s.size();
}

constexpr bool IsProgramRule(std::string_view t) {
  return t == "nik" || t == "phone_id" || t == "date" || t == "past_date" || t == "future_date" || t == "nip" ||
         t == "no_html" || t == "alpha_space" || t == "password_strength";
}

template <class Rec>
constexpr bool IsMemberName(std::string_view name) {
  bool found = false;
  boost::mp11::mp_for_each<Members<Rec>>([&](auto D) {
    if (std::string_view(D.name) == name) found = true;
  });
  return found;
}

// Checks the rules in rule_text from pos on, for a member of type M in record Rec.
// A failed check throws, which the compiler reports at the offending line.
template <class M, class Rec>
constexpr void CheckRuleText(std::string_view rule_text, size_t pos) {
  using B = typename Bare<M>::type;
  if constexpr (kIsRecord<B>) {
    // An optional record keeps its first rule, for when it is absent; rules
    // on a record itself (or after dive on records) would have no effect.
    if (IsOptional<M>::value || pos > rule_text.size()) return;
    throw "rules on a nested record have no effect; declare them on its own members";
  } else {
    while (pos <= rule_text.size()) {
      size_t comma = rule_text.find(',', pos);
      if (comma == std::string_view::npos) comma = rule_text.size();
      std::string_view item = rule_text.substr(pos, comma - pos);
      pos = comma + 1;
      size_t eq = item.find('=');
      std::string_view tag = item.substr(0, eq);
      std::string_view param = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      if (item.find('|') != std::string_view::npos) throw "alternative rules (|) are not supported";
      if (tag.empty()) throw "empty rule";
      // A present [] holds "required"; a std::vector or std::map reads the
      // same whether the key was absent, null or empty, so it could only
      // answer the wrong rule.
      if (tag == "required" && !IsOptional<M>::value && (IsVector<B>::value || IsStringMap<B>::value))
        throw "required on a std::vector or std::map: make the member a platform::List or a std::optional";
      if (tag == "dive") {
        if (!param.empty()) throw "dive takes no parameter";
        if constexpr (kIsContainer<B>) {
          CheckRuleText<typename ElementOf<B>::type, Rec>(rule_text, pos);
          return;
        } else {
          throw "dive on a member that is not a list or map";
        }
      } else if (tag == "min" || tag == "max" || tag == "len") {
        if (!IsNumberText(param, kIsText<B> || kIsContainer<B>)) throw "min, max and len need a number";
      } else if (tag == "gte" || tag == "lte" || tag == "gt") {
        if (param.empty()) {
          if (!std::is_same_v<B, platform::Time>) throw "gte, lte and gt need a number (or a Time member)";
        } else if (!IsNumberText(param, kIsText<B> || kIsContainer<B>)) {
          throw "gte, lte and gt need a number";
        }
      } else if (tag == "oneof") {
        if (param.empty()) throw "oneof needs its words";
      } else if (tag == "eqfield") {
        if (!IsMemberName<Rec>(param)) throw "eqfield names no member of the record";
      } else if (tag == "required" || tag == "omitempty" || tag == "uuid" || tag == "email" || tag == "numeric" ||
                 tag == "alphanum" || IsProgramRule(tag)) {
        if (!param.empty()) throw "this rule takes no parameter";
      } else {
        throw "unknown validation rule";
      }
    }
  }
}

template <class T>
constexpr bool RulesWellFormed() {
  if constexpr (HasRules<T>) {
    constexpr size_t n = sizeof(T::rules) / sizeof(T::rules[0]);
    for (size_t i = 0; i < n; ++i) {
      std::string_view name = T::rules[i].first;
      for (size_t j = 0; j < i; ++j)
        if (T::rules[j].first == name) throw "two rule entries name the same member";
      bool found = false;
      boost::mp11::mp_for_each<Members<T>>([&](auto D) {
        if (std::string_view(D.name) == name) {
          found = true;
          CheckRuleText<MemberType<decltype(D), T>, T>(T::rules[i].second, 0);
        }
      });
      if (!found) throw "a rule entry names no member of the record";
    }
  }
  return true;
}

// ---- per-type rules, built once ---------------------------------------------

template <class C>
struct ClassOfPointer;
template <class M, class C>
struct ClassOfPointer<M C::*> {
  using type = C;
};

template <class T, class Owner>
std::string_view RuleTextFor(std::string_view name) {
  if constexpr (HasRules<T>) {
    for (const auto& r : T::rules)
      if (r.first == name) return r.second;
  }
  // A member inherited from a base keeps the base's rules.
  if constexpr (!std::is_same_v<T, Owner> && HasRules<Owner>) {
    for (const auto& r : Owner::rules)
      if (r.first == name) return r.second;
  }
  return {};
}

template <class T>
struct TypeRules {
  static constexpr size_t kCount = boost::mp11::mp_size<Members<T>>::value;
  std::vector<RuleList> members;
  TypeRules() {
    members.reserve(kCount);
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
      using Owner = typename ClassOfPointer<std::remove_cv_t<decltype(decltype(D)::pointer)>>::type;
      members.push_back(ParseRules(RuleTextFor<T, Owner>(D.name)));
    });
  }
};

template <class T>
const TypeRules<T>& RulesOf() {
  static const TypeRules<T> rules;  // built on first use, thread-safe
  return rules;
}

// ---- values -------------------------------------------------------------------

template <class V>
View MakeView(const V& v) {
  View out;
  if constexpr (HasValidationView<V>) {
    out = v.ValidationView();
  } else if constexpr (kIsText<V>) {
    out.kind = View::Kind::kText;
    out.text = v;
    out.has_value = !v.empty();
  } else if constexpr (std::is_same_v<V, bool>) {
    out.kind = View::Kind::kBool;
    out.has_value = v;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    out.kind = View::Kind::kInt;
    out.i = v;
    out.has_value = v != 0;
  } else if constexpr (std::is_integral_v<V>) {
    out.kind = View::Kind::kUint;
    out.u = v;
    out.has_value = v != 0;
  } else if constexpr (std::is_floating_point_v<V>) {
    out.kind = View::Kind::kFloat;
    out.f = static_cast<double>(v);
    out.has_value = v != 0;
  } else if constexpr (IsList<V>::value) {
    out.kind = View::Kind::kList;
    out.size = v.size();
    out.has_value = !v.is_null || !v.empty();
  } else if constexpr (kIsContainer<V>) {
    out.kind = View::Kind::kList;
    out.size = v.size();
    out.has_value = !v.empty();
  } else if constexpr (std::is_same_v<V, platform::Uuid>) {
    out.kind = View::Kind::kUuid;
    out.size = 16;
    out.has_value = !v.IsNil();
  } else if constexpr (std::is_same_v<V, platform::Time>) {
    out.kind = View::Kind::kTime;
    out.time = &v;
    out.has_value = !v.IsZero();
  } else if constexpr (std::is_same_v<V, platform::Date>) {
    out.kind = View::Kind::kDate;
    out.has_value = !v.IsZero();
  } else if constexpr (std::is_same_v<V, platform::RawJson>) {
    out.kind = View::Kind::kRaw;
    out.size = v.text.size();
    out.has_value = !v.IsNull();
  }
  return out;
}

template <class A, class B>
bool Equal(const A& a, const B& b) {
  if constexpr (IsOptional<B>::value) {
    return b.has_value() && Equal(a, *b);
  } else if constexpr (IsOmit<B>::value) {
    return Equal(a, b.value);
  } else if constexpr (kIsContainer<A> && kIsContainer<B>) {
    return a.size() == b.size();  // lists compare by their number of elements
  } else if constexpr (std::is_same_v<A, B> && requires { a == b; }) {
    return a == b;
  } else if constexpr (kIsText<A> && kIsText<B>) {
    return std::string_view(a) == std::string_view(b);
  } else if constexpr (std::is_integral_v<A> && std::is_integral_v<B> && !std::is_same_v<A, bool> &&
                       !std::is_same_v<B, bool> && std::is_signed_v<A> == std::is_signed_v<B>) {
    return a == b;
  } else if constexpr (std::is_floating_point_v<A> && std::is_floating_point_v<B>) {
    return static_cast<double>(a) == static_cast<double>(b);
  } else {
    return false;
  }
}

template <class V, class P>
bool EqField(const V& v, const P& parent, std::string_view name) {
  bool result = false;
  boost::mp11::mp_for_each<Members<P>>([&](auto D) {
    if (std::string_view(D.name) == name) result = Equal(v, parent.*decltype(D)::pointer);
  });
  return result;
}

template <class T>
void ValidateRecord(const T& rec, std::vector<ValidationError>& out);

template <class V, class P>
void CheckValue(const V& v, const RuleList& rules, size_t k, const Name& name, const P& parent,
                std::vector<ValidationError>& out, bool from_optional) {
  if constexpr (IsOptional<V>::value) {
    if (!v) {
      // Absent: skipped when marked optional, else its first rule fails.
      if (k < rules.size() && rules[k].kind != RuleKind::kOmitEmpty) AddFailure(out, name, rules[k]);
      return;
    }
    CheckValue(*v, rules, k, name, parent, out, true);
  } else if constexpr (IsOmit<V>::value) {
    CheckValue(v.value, rules, k, name, parent, out, from_optional);
  } else if constexpr (kIsRecord<V>) {
    ValidateRecord(v, out);
  } else {
    if (k >= rules.size()) return;
    const View view = MakeView(v);
    const bool has_value = from_optional || view.has_value;
    for (size_t r = k; r < rules.size(); ++r) {
      const Rule& rule = rules[r];
      switch (rule.kind) {
        case RuleKind::kOmitEmpty:
          if (!has_value) return;
          continue;
        case RuleKind::kRequired:
          if (!has_value) return AddFailure(out, name, rule);
          continue;
        case RuleKind::kDive:
          if constexpr (kIsSeq<V>) {
            for (size_t i = 0; i < v.size(); ++i) {
              Name child{{}, &name, i, nullptr};
              if constexpr (std::is_same_v<typename V::value_type, bool>) {
                bool b = v[i];
                CheckValue(b, rules, r + 1, child, parent, out, false);
              } else {
                CheckValue(v[i], rules, r + 1, child, parent, out, false);
              }
            }
          } else if constexpr (IsStringMap<V>::value) {
            for (const auto& [key, e] : v) {
              Name child{{}, &name, 0, &key};
              CheckValue(e, rules, r + 1, child, parent, out, false);
            }
          }
          return;
        case RuleKind::kEqField:
          if (!EqField(v, parent, rule.param)) return AddFailure(out, name, rule);
          continue;
        default:
          if (!Check(rule, view)) return AddFailure(out, name, rule);
      }
    }
  }
}

// Whether a member without rules of its own still needs a look (it holds
// records with rules of their own).
template <class M>
inline constexpr bool kMayNest = kIsRecord<typename Bare<M>::type>;

template <class T>
void ValidateRecord(const T& rec, std::vector<ValidationError>& out) {
  static_assert(RulesWellFormed<T>(), "invalid validation rules");
  const TypeRules<T>& rules = RulesOf<T>();
  size_t idx = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    using M = MemberType<decltype(D), T>;
    const RuleList& list = rules.members[idx++];
    if (!kMayNest<M> && list.empty()) return;
    Name name{D.name};
    CheckValue(rec.*decltype(D)::pointer, list, 0, name, rec, out, false);
  });
}

}  // namespace detail

// The one shared validator; it holds no state, so any thread may use it.
class Validator {
 public:
  // The failures of a decoded request record, in the order of its members;
  // empty when the record is valid.
  template <class T>
  [[nodiscard]] std::vector<ValidationError> Validate(const T& record) const {
    std::vector<ValidationError> out;
    detail::ValidateRecord(record, out);
    return out;
  }
};

Validator New();

// The Indonesian message of a failure of rule tag on field.
std::string GetErrorMessage(std::string_view tag, std::string_view field, std::string_view param);

// The failures as an answer's error entries: field, code = rule name, message.
std::vector<platform::ErrorEntry> ToResponseErrors(const std::vector<ValidationError>& errors);

}  // namespace validator
