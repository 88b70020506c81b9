#pragma once
// The reading of rows and the statements made from a record's description,
// over the pool, connections and transactions of platform/db/db.hpp. Only
// the sources that read rows include it (the repositories, and the stores
// of the register frame): the templates here are instantiated for every
// record they read or write.
//
// Rows are read by column name into described records (Select<T>/SelectOne<T>,
// or ReadRows<T>/ReadOne<T> over rows already fetched) or by index
// (Row::Get<T>(i), Row::IsNull(i)). A member is filled from the first column of
// the same name (use an alias in the SQL where they differ); columns without a
// member and members without a column are left alone. Member types:
// std::string, integers, double, bool, Uuid, Time (timestamptz, timestamp as
// UTC, date as midnight UTC), DayTime (a date column), Date (date, or the date
// part of a timestamp), RawJson, std::vector<T> / List<T> of these (array
// literal), OmitEmpty<T> and std::optional<T>. NULL gives nullopt, or the zero
// value in a non-optional member (a null List). Other types: specialise
// db::Decoder<T> with `static bool Decode(std::string_view, T&)`.
//
// A member that holds a described record (plain, std::optional or OmitEmpty)
// is filled from the columns named "<member>.<column>", as a join selects
// them with Columns<T>(set, "p", "patient"):
//   SELECT v.id, ..., p.id AS "patient.id", p.full_name AS "patient.full_name"
// An optional one is set only when one of its columns is not NULL (a LEFT
// JOIN that found nothing leaves it empty); nesting goes as deep as the
// records do ("visit.patient.full_name").
//
// Statements from the record's description: ColumnsExcept<T>({...}) /
// ColumnsOnly<T>({...}) name a set of column members (checked when compiled),
// Columns(set) gives its list, InsertList(args, rec, set) the
// "(a, b) VALUES ($1, $2)" of an INSERT and Assignments(args, rec, set) the
// "a = $1, b = $2" of an UPDATE, the values added to args in the same order.
// A new column is then written once, in the record.
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/db/db.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {

template <class T>
struct Decoder;  // specialise for own types

// ---------------------------------------------------------------- decoding

namespace detail {
template <class T>
bool DecodeValue(std::string_view s, T& out);

template <class T>
consteval bool Decodable() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_arithmetic_v<D> || std::is_same_v<D, platform::Uuid> ||
                std::is_same_v<D, platform::Time> || std::is_same_v<D, platform::DayTime> ||
                std::is_same_v<D, platform::Date> || std::is_same_v<D, platform::RawJson>) {
    return true;
  } else if constexpr (IsOptional<D>::value) {
    return Decodable<typename D::value_type>();
  } else if constexpr (IsOmit<D>::value) {
    return Decodable<decltype(D::value)>();
  } else if constexpr (IsList<D>::value || IsVector<D>::value) {
    return Decodable<typename D::value_type>();
  } else if constexpr (requires(std::string_view s, D & d) { Decoder<D>::Decode(s, d); }) {
    return true;
  } else {
    return false;
  }
}

// A NULL gives the zero value (nullopt, a null List).
template <class T>
bool DecodeField(bool is_null, std::string_view s, T& out) {
  if (is_null) {
    out = T{};
    return true;
  }
  return DecodeValue(s, out);
}

template <class T>
bool DecodeArray(std::string_view s, std::vector<T>& out) {
  std::vector<std::optional<std::string>> items;
  if (!ParseArray(s, items)) return false;
  out.clear();
  out.reserve(items.size());
  for (const auto& item : items) {
    T v{};
    if (!DecodeField(!item.has_value(), item ? std::string_view(*item) : std::string_view(), v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

template <class T>
bool DecodeValue(std::string_view s, T& out) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::string>) {
    out.assign(s);
    return true;
  } else if constexpr (std::is_same_v<D, bool>) {
    return ParseBool(s, out);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    int64_t v;
    if (!ParseInt64(s, v)) return false;
    if (v < static_cast<int64_t>(std::numeric_limits<D>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<D>::max()))
      return false;
    out = static_cast<D>(v);
    return true;
  } else if constexpr (std::is_integral_v<D>) {
    uint64_t v;
    if (!ParseUint64(s, v) || v > static_cast<uint64_t>(std::numeric_limits<D>::max())) return false;
    out = static_cast<D>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<D>) {
    double v;
    if (!ParseDouble(s, v)) return false;
    out = static_cast<D>(v);
    return true;
  } else if constexpr (std::is_same_v<D, platform::Uuid>) {
    auto u = platform::Uuid::Parse(s);
    if (!u) return false;
    out = *u;
    return true;
  } else if constexpr (std::is_same_v<D, platform::Time> || std::is_same_v<D, platform::DayTime>) {
    return ParseTime(s, out);
  } else if constexpr (std::is_same_v<D, platform::Date>) {
    return ParseDate(s, out);
  } else if constexpr (std::is_same_v<D, platform::RawJson>) {
    out.text.assign(s);
    return true;
  } else if constexpr (IsOptional<D>::value) {
    out.emplace();
    return DecodeValue(s, *out);
  } else if constexpr (IsOmit<D>::value) {
    return DecodeValue(s, out.value);
  } else if constexpr (IsList<D>::value) {
    std::vector<typename D::value_type> v;
    if (!DecodeArray(s, v)) return false;
    out = D(std::move(v));
    return true;
  } else if constexpr (IsVector<D>::value) {
    return DecodeArray(s, out);
  } else if constexpr (requires { Decoder<D>::Decode(s, out); }) {
    return Decoder<D>::Decode(s, out);
  } else {
    static_assert(kAlwaysFalse<D>, "no database reading for this type: specialise db::Decoder");
    return false;
  }
}
}  // namespace detail

// ---------------------------------------------------------------- records

namespace detail {
using platform::traits::kIsRecord;
using platform::traits::Members;

template <class T>
inline constexpr size_t kMemberCount = boost::mp11::mp_size<Members<T>>::value;

template <class D, class T>
using MemberOf = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

using platform::traits::Unwrapped;

// A member that holds a described record read from "<member>.<column>".
template <class MT>
inline constexpr bool kIsNested = !Decodable<MT>() && kIsRecord<typename Unwrapped<MT>::type>;

// Reads column col into a member; false (with err set, when given) on text
// that does not read as the member, which is left at its zero value.
template <class MT>
bool ReadColumn(const Row& row, int col, MT& member, const char* name, std::string* err) {
  if constexpr (Decodable<MT>()) {
    if (row.TryGet(col, member)) return true;
    member = MT{};
    if (!err) return true;
    *err = platform::Cat("cannot scan column \"", std::string(row.ColumnName(col)), "\" (\"",
                         std::string(row.Text(col)), "\") into member ", name);
    return false;
  } else {
    if (!err) return true;
    *err = platform::Cat("cannot scan column \"", std::string(row.ColumnName(col)), "\": member ", name,
                         " has no database reading");
    return false;
  }
}

// Fills one record; with err set, the first unreadable column is reported.
template <class T>
bool ScanRecord(const Row& row, const std::vector<int>& cols, T& out, std::string* err) {
  bool ok = true;
  size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto m) {
    int col = cols[i++];
    if (col < 0 || !ok) return;
    ok = ReadColumn(row, col, out.*m.pointer, m.name, err);
  });
  return ok;
}

// How a result's columns fill a record and the records nested in it: per
// member its column (-1: none) or, for a member holding a record, the plan
// of that record over the columns named "<prefix><member>.<column>".
struct RecordPlan {
  std::vector<int> cols;
  std::vector<std::unique_ptr<RecordPlan>> nested;  // null: the member is not read
  bool reads = false;                               // some column feeds this record
};

bool HasColumnWithPrefix(const Rows& rows, std::string_view prefix);

template <class T>
std::unique_ptr<RecordPlan> PlanRecord(const Rows& rows, const std::string& prefix) {
  auto plan = std::make_unique<RecordPlan>();
  plan->cols.reserve(kMemberCount<T>);
  plan->nested.reserve(kMemberCount<T>);
  std::string name;
  // A member is looked for first where the one before it ended (a select
  // list mostly follows the record's order).
  int next = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto m) {
    using MT = MemberOf<decltype(m), T>;
    name.assign(prefix).append(m.name);
    int col = rows.ColumnIndex(name, next);
    if (col >= 0) next = col + 1;
    std::unique_ptr<RecordPlan> sub;
    if constexpr (kIsNested<MT>) {
      name.push_back('.');
      if (HasColumnWithPrefix(rows, name)) {
        sub = PlanRecord<typename Unwrapped<MT>::type>(rows, name);
        if (!sub->reads) sub.reset();
      }
    }
    plan->reads = plan->reads || col >= 0 || sub;
    plan->cols.push_back(col);
    plan->nested.push_back(std::move(sub));
  });
  return plan;
}

// Whether the row has a value in a column of the plan (or of one nested in it).
bool AnyValue(const Row& row, const RecordPlan& plan);

template <class T>
T& Emplaced(T& v) {
  return v;
}
template <class T>
auto& Emplaced(std::optional<T>& v) {
  if (!v) v.emplace();
  return Emplaced(*v);
}
template <class T>
auto& Emplaced(platform::OmitEmpty<T>& v) {
  return Emplaced(v.value);
}

// Fills one record and those nested in it; with err set, the first
// unreadable column is reported (and reading stops there).
template <class T>
bool ReadRecord(const Row& row, const RecordPlan& plan, T& out, std::string* err) {
  bool ok = true;
  size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto m) {
    const size_t k = i++;
    if (!ok) return;
    auto& member = out.*m.pointer;
    using MT = std::remove_cvref_t<decltype(member)>;
    if (const RecordPlan* sub = plan.nested[k].get()) {
      if constexpr (kIsNested<MT>) {
        if constexpr (!std::is_same_v<MT, typename Unwrapped<MT>::type>) {
          if (!AnyValue(row, *sub)) return;  // nothing joined: stays empty
        }
        ok = ReadRecord(row, *sub, Emplaced(member), err);
      }
      return;
    }
    if (const int col = plan.cols[k]; col >= 0) ok = ReadColumn(row, col, member, m.name, err);
  });
  return ok;
}

template <class T>
bool ScanRows(const Rows& rows, std::vector<T>& out, std::string* err) {
  out.clear();
  out.reserve(rows.size());
  if constexpr (kIsRecord<T>) {
    auto plan = PlanRecord<T>(rows, std::string());
    for (size_t i = 0; i < rows.size(); ++i) {
      T v{};
      if (!ReadRecord(rows[i], *plan, v, err)) return false;
      out.push_back(std::move(v));
    }
  } else {
    static_assert(Decodable<T>(), "ScanAll needs a described record or a readable single-column type");
    for (size_t i = 0; i < rows.size(); ++i) {
      T v{};
      if (!rows[i].TryGet(0, v)) {
        if (err) {
          *err = platform::Cat("cannot scan column \"", std::string(rows.ColumnName(0)), "\" (\"",
                               std::string(rows[i].Text(0)), "\")");
          return false;
        }
        v = T{};
      }
      out.push_back(std::move(v));
    }
  }
  return true;
}

// Reads the first row into an existing record (members without a column
// keep their value).
template <class T>
bool ReadFirstInto(const Rows& rows, T& out, std::string* err) {
  if constexpr (kIsRecord<T>) {
    return ReadRecord(rows[0], *PlanRecord<T>(rows, std::string()), out, err);
  } else {
    if (rows[0].TryGet(0, out)) return true;
    if (err) *err = platform::Cat("cannot scan column \"", std::string(rows.ColumnName(0)), "\"");
    return false;
  }
}
}  // namespace detail

// Every row as a T (a described record, or the first column as a plain type).
// Unreadable text leaves the member at its zero value; ReadRows reports it.
template <class T>
std::vector<T> ScanAll(const Rows& rows) {
  std::vector<T> out;
  detail::ScanRows(rows, out, nullptr);
  return out;
}

// The first row as a T, or nullopt when there is none.
template <class T>
std::optional<T> ScanOne(const Rows& rows) {
  if (rows.empty()) return std::nullopt;
  T v{};
  detail::ReadFirstInto(rows, v, nullptr);
  return v;
}

// Every row as a T, failing on text that does not read as its member.
template <class T>
platform::Expected<std::vector<T>> ReadRows(const Rows& rows) {
  std::vector<T> out;
  std::string err;
  if (!detail::ScanRows(rows, out, &err)) return platform::Fail(std::move(err));
  return out;
}

// The first row as a T, nullopt when there is none; failing like ReadRows.
template <class T>
platform::Expected<std::optional<T>> ReadOne(const Rows& rows) {
  if (rows.empty()) return std::optional<T>();
  T v{};
  std::string err;
  if (!detail::ReadFirstInto(rows, v, &err)) return platform::Fail(std::move(err));
  return std::optional<T>(std::move(v));
}

// A set of the column members of T: the described members the row reader
// can read (records nested in T and lists of records are no columns).
template <class T>
struct ColumnSet {
  std::array<bool, detail::kMemberCount<T>> in{};
};

namespace detail {
template <class T>
consteval ColumnSet<T> ColumnMembers() {
  ColumnSet<T> set;
  size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto m) { set.in[i++] = Decodable<MemberOf<decltype(m), T>>(); });
  return set;
}
template <class T>
consteval size_t ColumnMemberIndex(std::string_view name) {
  size_t i = 0, found = kMemberCount<T>;
  boost::mp11::mp_for_each<Members<T>>([&](auto m) {
    if (std::string_view(m.name) == name && Decodable<MemberOf<decltype(m), T>>()) found = i;
    ++i;
  });
  // A failed check here is reported by the compiler at the offending call.
  if (found == kMemberCount<T>) throw "no column member of the record has this name";
  return found;
}
}  // namespace detail

// Every column member of T.
template <class T>
consteval ColumnSet<T> AllColumns() {
  return detail::ColumnMembers<T>();
}
// Every column member of T but the named ones.
template <class T>
consteval ColumnSet<T> ColumnsExcept(std::initializer_list<std::string_view> names) {
  ColumnSet<T> set = detail::ColumnMembers<T>();
  for (std::string_view n : names) set.in[detail::ColumnMemberIndex<T>(n)] = false;
  return set;
}
// Only the named column members of T.
template <class T>
consteval ColumnSet<T> ColumnsOnly(std::initializer_list<std::string_view> names) {
  ColumnSet<T> set;
  for (std::string_view n : names) set.in[detail::ColumnMemberIndex<T>(n)] = true;
  return set;
}

// The column list of the set in member order: "a, b"; with a table alias
// "t.a, t.b"; with `as` too, the names a nested member reads:
// "t.a AS \"as.a\", t.b AS \"as.b\"".
template <class T>
std::string Columns(const ColumnSet<T>& set = AllColumns<T>(), std::string_view table = {}, std::string_view as = {}) {
  std::string out;
  size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<T>>([&](auto m) {
    if (!set.in[i++]) return;
    if (!out.empty()) out.append(", ");
    if (!table.empty()) out.append(table).push_back('.');
    out.append(m.name);
    if (!as.empty()) out.append(" AS \"").append(as).append(".").append(m.name).push_back('"');
  });
  return out;
}

// The names of the set's columns in member order, one by one.
template <class T>
std::vector<std::string> ColumnNames(const ColumnSet<T>& set = AllColumns<T>()) {
  std::vector<std::string> out;
  size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<T>>([&](auto m) {
    if (set.in[i++]) out.emplace_back(m.name);
  });
  return out;
}

// "(a, b) VALUES ($1, $2)" of an INSERT of the set's members of rec; the
// values go into args in the same order.
template <class T>
std::string InsertList(Args& args, const T& rec, const ColumnSet<T>& set) {
  std::string names, values;
  size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<T>>([&](auto m) {
    if (!set.in[i++]) return;
    if constexpr (detail::Decodable<detail::MemberOf<decltype(m), T>>()) {
      if (!names.empty()) {
        names.append(", ");
        values.append(", ");
      }
      names.append(m.name);
      values.append(args.Add(rec.*m.pointer));
    }
  });
  return "(" + names + ") VALUES (" + values + ")";
}

// "a = $1, b = $2" of an UPDATE of the set's members of rec; the values go
// into args in the same order.
template <class T>
std::string Assignments(Args& args, const T& rec, const ColumnSet<T>& set) {
  std::string out;
  size_t i = 0;
  boost::mp11::mp_for_each<detail::Members<T>>([&](auto m) {
    if (!set.in[i++]) return;
    if constexpr (detail::Decodable<detail::MemberOf<decltype(m), T>>()) {
      if (!out.empty()) out.append(", ");
      out.append(m.name).append(" = ").append(args.Add(rec.*m.pointer));
    }
  });
  return out;
}

namespace detail {
// What Row::TryGet and the Querier's Select, SelectOne and SelectInto read
// with (declared in db.hpp).
template <class T>
struct Reader {
  static bool Field(bool is_null, std::string_view s, T& out) { return DecodeField(is_null, s, out); }
  static platform::Expected<std::vector<T>> All(const Rows& rows) { return ReadRows<T>(rows); }
  static platform::Expected<std::optional<T>> One(const Rows& rows) { return ReadOne<T>(rows); }
  static bool First(const Rows& rows, T& out, std::string* err) { return ReadFirstInto(rows, out, err); }
};
}  // namespace detail

}  // namespace platform::db
