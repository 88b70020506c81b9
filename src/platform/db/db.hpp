#pragma once
// Our thin layer over libpq: a pool with statistics, $n parameters, typed row
// reading, transactions, a per-connection prepared-statement cache and
// cancellation at the caller's deadline.
//
//   auto pool = db::Pool::Open({.conninfo = "postgres://...", .max_open = 10});
//   auto rows = (*pool)->Query(ctx, "SELECT id, name FROM users WHERE name = $1", name);
//   std::vector<User> users = db::ScanAll<User>(*rows);
//
// Parameters are passed as values and sent as text: std::string, string_view,
// const char* (null pointer: NULL), integers, double (shortest text that reads
// back exactly), bool, platform::Uuid, platform::Time (timestamptz text),
// platform::Date, platform::RawJson (jsonb; empty text is NULL, "null" is the
// JSON null), std::vector<T> and platform::List<T> (array literal; a null List
// is NULL), std::optional<T> and std::nullopt (NULL when empty), db::Args (a
// list built at run time, spliced in place). Other types: specialise
// db::Encoder<T> with `static std::optional<std::string> Encode(const T&)`.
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
//
// Errors are platform::Error values. Server errors read
//   "ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)"
// and carry the SQLSTATE and the constraint name as fields that survive any
// Wrap: SqlState(err) and Constraint(err) give them, IsUniqueViolation(err)
// tests for 23505. A query stopped by its context fails with exactly "context
// deadline exceeded" or "context canceled"; the server is sent a cancel
// request and the connection is discarded.
//
// Every connection runs with TimeZone UTC and DateStyle ISO, so times come
// back as "2024-03-15 08:30:00.1234+00".
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context.hpp"
#include "platform/db/stats.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

struct pg_result;  // libpq's PGresult

namespace platform::db {

// ---------------------------------------------------------------- errors

// The five-character SQLSTATE of a database error, or "".
inline std::string SqlState(const platform::Error& e) { return e.SqlState(); }
// The constraint a database error names (a unique key, a foreign key), or "".
inline std::string Constraint(const platform::Error& e) { return e.Constraint(); }
inline bool IsUniqueViolation(const platform::Error& e) { return SqlState(e) == "23505"; }
inline bool IsForeignKeyViolation(const platform::Error& e) { return SqlState(e) == "23503"; }
// True when the error is the context's own ("context deadline exceeded",
// "context canceled"), also inside a wrapped error.
bool IsContextError(const platform::Error& e);

// ---------------------------------------------------------------- parameters

template <class T>
struct Encoder;  // specialise for own types
template <class T>
struct Decoder;  // specialise for own types

namespace detail {
using platform::traits::IsList;
using platform::traits::IsOmit;
using platform::traits::IsOptional;
using platform::traits::IsVector;
template <class>
inline constexpr bool kAlwaysFalse = false;

std::string FormatDouble(double v);
// Appends one element of an array literal (quoted; NULL when empty).
void AppendArrayElement(std::string& out, const std::optional<std::string>& element);
bool ParseInt64(std::string_view s, int64_t& out);
bool ParseUint64(std::string_view s, uint64_t& out);
bool ParseDouble(std::string_view s, double& out);
bool ParseBool(std::string_view s, bool& out);
// A one-dimensional array literal ("{a,\"b c\",NULL}"); NULL elements empty.
bool ParseArray(std::string_view s, std::vector<std::optional<std::string>>& out);
bool ParseTime(std::string_view s, platform::Time& out);
bool ParseDate(std::string_view s, platform::Date& out);

template <class T>
std::optional<std::string> EncodeValue(const T& v);

template <class C>
std::string EncodeArray(const C& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    AppendArrayElement(out, EncodeValue(item));
  }
  out.push_back('}');
  return out;
}

template <class T>
std::optional<std::string> EncodeValue(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullopt_t> || std::is_same_v<D, std::nullptr_t>) {
    return std::nullopt;
  } else if constexpr (IsOptional<D>::value) {
    if (!v) return std::nullopt;
    return EncodeValue(*v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return FormatDouble(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, platform::Uuid>) {
    return v.String();
  } else if constexpr (std::is_same_v<D, platform::Time>) {
    return v.PostgresText();
  } else if constexpr (std::is_same_v<D, platform::DayTime>) {
    if (v.IsZero()) return std::nullopt;
    return v.FormatDate();
  } else if constexpr (std::is_same_v<D, platform::Date>) {
    return v.String();
  } else if constexpr (std::is_same_v<D, platform::RawJson>) {
    if (v.text.empty()) return std::nullopt;
    return v.text;
  } else if constexpr (IsOmit<D>::value) {
    return EncodeValue(v.value);
  } else if constexpr (IsList<D>::value) {
    if (v.is_null && v.empty()) return std::nullopt;
    return EncodeArray(v);
  } else if constexpr (IsVector<D>::value) {
    return EncodeArray(v);
  } else if constexpr (requires { Encoder<D>::Encode(v); }) {
    return Encoder<D>::Encode(v);
  } else {
    static_assert(kAlwaysFalse<D>, "no database text form for this type: specialise db::Encoder");
  }
}
}  // namespace detail

// Parameters gathered at run time, for SQL built piece by piece:
//   db::Args args;
//   sql += " AND name ILIKE " + args.Add("%" + q + "%");   // appends "$1"
//   pool->Query(ctx, sql, args);
class Args {
 public:
  // Adds a value and gives its placeholder ("$n").
  template <class T>
  std::string Add(const T& v) {
    Append(v);
    // Appended rather than "$" + to_string(...): g++ 12 at -O2 reports a
    // false -Wrestrict on that form (GCC bug 105329).
    std::string placeholder = "$";
    placeholder += std::to_string(items_.size());
    return placeholder;
  }
  template <class T>
  void Append(const T& v) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Args>) {
      items_.insert(items_.end(), v.items_.begin(), v.items_.end());
      plan_once_ = plan_once_ || v.plan_once_;
    } else {
      items_.push_back(detail::EncodeValue(v));
    }
  }
  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  // Marks a statement whose best plan is the same for any values (its shape
  // fixed by its text): a prepared statement is then planned once per
  // connection rather than for each run's values.
  void PlanOnce() { plan_once_ = true; }
  [[nodiscard]] bool PlannedOnce() const { return plan_once_; }
  // Text of each parameter; empty means NULL.
  [[nodiscard]] const std::vector<std::optional<std::string>>& Items() const { return items_; }

 private:
  std::vector<std::optional<std::string>> items_;
  bool plan_once_ = false;
};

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

// ---------------------------------------------------------------- results

// The server's answer to one statement (owns the PGresult).
class Result {
 public:
  explicit Result(pg_result* res) : res_(res) {}
  ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  [[nodiscard]] int RowCount() const;
  [[nodiscard]] int ColumnCount() const;
  [[nodiscard]] std::string_view ColumnName(int col) const;
  [[nodiscard]] int ColumnIndex(std::string_view name) const;  // -1 when absent
  [[nodiscard]] bool IsNull(int row, int col) const;
  [[nodiscard]] std::string_view Value(int row, int col) const;
  // Rows inserted, updated, deleted or returned, from the command tag.
  [[nodiscard]] int64_t Affected() const;
  [[nodiscard]] std::string CommandTag() const;

 private:
  pg_result* res_;
};

class Row {
 public:
  Row(std::shared_ptr<const Result> res, int row) : res_(std::move(res)), row_(row) {}

  [[nodiscard]] int ColumnCount() const { return res_->ColumnCount(); }
  [[nodiscard]] std::string_view ColumnName(int col) const { return res_->ColumnName(col); }
  [[nodiscard]] int ColumnIndex(std::string_view name) const { return res_->ColumnIndex(name); }
  // A column out of range counts as NULL.
  [[nodiscard]] bool IsNull(int col) const { return col < 0 || col >= res_->ColumnCount() || res_->IsNull(row_, col); }
  // The column's text as the server sent it ("" for NULL).
  [[nodiscard]] std::string_view Text(int col) const {
    return IsNull(col) ? std::string_view() : res_->Value(row_, col);
  }

  // The column as T; NULL, an absent column or unreadable text give T{}.
  template <class T>
  [[nodiscard]] T Get(int col) const {
    T out{};
    if (!TryGet(col, out)) out = T{};
    return out;
  }
  template <class T>
  [[nodiscard]] T Get(std::string_view column) const {
    return Get<T>(ColumnIndex(column));
  }
  // False when the text cannot be read as T (NULL reads as T{}).
  template <class T>
  bool TryGet(int col, T& out) const {
    return detail::DecodeField(IsNull(col), Text(col), out);
  }
  // Reads the columns in order into the given variables.
  template <class... T>
  platform::Expected<void> Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) > ColumnCount())
      return platform::Fail(platform::Cat("number of field descriptions must equal number of destinations, got ",
                                          ColumnCount(), " and ", sizeof...(T)));
    int col = 0;
    int bad = -1;
    auto one = [&](auto& dest) {
      if (bad < 0 && !TryGet(col, dest)) bad = col;
      ++col;
    };
    (one(out), ...);
    if (bad >= 0)
      return platform::Fail(platform::Cat("can't scan into dest[", bad, "] (col: ", std::string(ColumnName(bad)), ")"));
    return {};
  }
  [[nodiscard]] const std::shared_ptr<const Result>& result() const { return res_; }
  [[nodiscard]] int index() const { return row_; }

 private:
  std::shared_ptr<const Result> res_;
  int row_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const Result> res) : res_(std::move(res)) {}

  [[nodiscard]] size_t size() const { return res_ ? static_cast<size_t>(res_->RowCount()) : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] int ColumnCount() const { return res_ ? res_->ColumnCount() : 0; }
  [[nodiscard]] std::string_view ColumnName(int col) const { return res_->ColumnName(col); }
  [[nodiscard]] int ColumnIndex(std::string_view name) const { return res_ ? res_->ColumnIndex(name) : -1; }
  [[nodiscard]] int64_t Affected() const { return res_ ? res_->Affected() : 0; }
  [[nodiscard]] std::string CommandTag() const { return res_ ? res_->CommandTag() : std::string(); }
  [[nodiscard]] Row operator[](size_t i) const { return Row(res_, static_cast<int>(i)); }

  class iterator {
   public:
    iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    size_t i_;
  };
  [[nodiscard]] iterator begin() const { return iterator(this, 0); }
  [[nodiscard]] iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const Result> res_;
};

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

// Column index of each member (-1: none), worked out once per result.
template <class T>
std::vector<int> PlanColumns(const Rows& rows) {
  std::vector<int> cols;
  boost::mp11::mp_for_each<Members<T>>([&](auto m) { cols.push_back(rows.ColumnIndex(m.name)); });
  return cols;
}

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
  boost::mp11::mp_for_each<Members<T>>([&](auto m) {
    using MT = MemberOf<decltype(m), T>;
    name.assign(prefix).append(m.name);
    int col = rows.ColumnIndex(name);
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

// ---------------------------------------------------------------- statements

// A sort key a list accepts and the column it sorts by.
struct SortKey {
  std::string_view key;
  std::string_view column;
};

// "<column> ASC|DESC" for a list's sort_by and sort_order: the column of the
// accepted key, else the fallback's; the other direction than the default
// only for its name in any letter case ("desc" when ascending is the default).
std::string OrderBy(std::initializer_list<SortKey> keys, std::string_view by, std::string_view fallback,
                    std::string_view order, bool ascending_by_default);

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

// ---------------------------------------------------------------- running SQL

// What the pool, a connection and a transaction have in common.
class Querier {
 public:
  virtual ~Querier() = default;

  template <class... A>
  platform::Expected<Rows> Query(const platform::Context& ctx, std::string_view sql, const A&... args) const {
    Args params;
    (params.Append(args), ...);
    return Run(ctx, sql, params);
  }

  // The first row, or nullopt when the statement gave none.
  template <class... A>
  platform::Expected<std::optional<Row>> QueryRow(const platform::Context& ctx, std::string_view sql,
                                                  const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Row>();
    return std::optional<Row>((*rows)[0]);
  }

  // The number of rows the statement touched.
  template <class... A>
  platform::Expected<int64_t> Exec(const platform::Context& ctx, std::string_view sql, const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return rows->Affected();
  }

  // Query + ReadRows: every row as a T, failing on text that does not read
  // as its member.
  template <class T, class... A>
  platform::Expected<std::vector<T>> Select(const platform::Context& ctx, std::string_view sql,
                                            const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return ReadRows<T>(*rows);
  }

  // Query + ReadOne: the first row, nullopt when there is none.
  template <class T, class... A>
  platform::Expected<std::optional<T>> SelectOne(const platform::Context& ctx, std::string_view sql,
                                                 const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return ReadOne<T>(*rows);
  }

  // Reads the statement's first row into rec by column name (an INSERT or
  // UPDATE ... RETURNING the columns the database set); false when the
  // statement gave no row.
  template <class T, class... A>
  platform::Expected<bool> SelectInto(const platform::Context& ctx, T& rec, std::string_view sql,
                                      const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return false;
    std::string err;
    if (!detail::ReadFirstInto(*rows, rec, &err)) return platform::Fail(std::move(err));
    return true;
  }

  // Runs text of one or more statements without parameters (the simple
  // protocol): migration files, DDL. The first failing statement's error.
  virtual platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const = 0;

 protected:
  virtual platform::Expected<Rows> Run(const platform::Context& ctx, std::string_view sql, const Args& args) const = 0;
};

struct PoolOptions {
  std::string conninfo;                       // a postgres:// URI or key=value text
  int max_open = 25;                          // most connections, busy and idle together
  int min_idle = 0;                           // fewest connections kept open (kept by the health check)
  int max_idle = -1;                          // most idle connections kept (-1: no limit)
  std::chrono::nanoseconds max_lifetime{0};   // age at which a connection is replaced (0: never)
  std::chrono::nanoseconds max_idle_time{0};  // idle time after which one is closed (0: never)
  // Period of the background check of idle connections (0: no thread; idle
  // connections are then expired when the pool is next used).
  std::chrono::nanoseconds health_check_period{0};
  // Statements prepared per connection (0: none, every query is parsed anew).
  size_t statement_cache_size = 256;
};

namespace detail {
struct PoolState;
struct PgConn;
// Returns a connection to its pool (or closes it).
struct ConnLease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<PgConn> conn;
  ConnLease();
  ConnLease(std::shared_ptr<PoolState> p, std::unique_ptr<PgConn> c);
  ConnLease(ConnLease&&) noexcept;
  ConnLease& operator=(ConnLease&&) noexcept;
  ~ConnLease();
  void Release();
};
}  // namespace detail

class Tx;

// One connection held out of the pool until destroyed: session state
// (advisory locks, SET) stays on it between statements.
class Conn : public Querier {
 public:
  explicit Conn(detail::ConnLease lease) : lease_(std::move(lease)) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn() override = default;

  platform::Expected<void> Ping(const platform::Context& ctx) const;
  platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const override;
  // Gives the connection back to the pool now.
  void Release() { lease_.Release(); }

 protected:
  platform::Expected<Rows> Run(const platform::Context& ctx, std::string_view sql, const Args& args) const override;

 private:
  mutable detail::ConnLease lease_;
};

// A transaction on one connection. Rolled back when destroyed uncommitted.
class Tx : public Querier {
 public:
  explicit Tx(detail::ConnLease lease) : lease_(std::move(lease)) {}
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&& o) noexcept;
  ~Tx() override;

  // A COMMIT of a transaction that an error aborted fails with
  // "commit unexpectedly resulted in rollback". Settles a request's context
  // (Context::MarkCommitted) as the COMMIT is sent.
  platform::Expected<void> Commit(const platform::Context& ctx);
  platform::Expected<void> Commit();
  platform::Expected<void> Rollback(const platform::Context& ctx);
  platform::Expected<void> Rollback();
  platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const override;

 protected:
  platform::Expected<Rows> Run(const platform::Context& ctx, std::string_view sql, const Args& args) const override;

 private:
  mutable detail::ConnLease lease_;
  bool done_ = false;
};

class Pool : public Querier {
 public:
  // Checks the options; connections are made when first needed (and by the
  // health check up to min_idle).
  static platform::Expected<std::shared_ptr<Pool>> Open(const PoolOptions& options);
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection while all max_open are busy, until the
  // context ends.
  platform::Expected<Conn> Acquire(const platform::Context& ctx) const;
  platform::Expected<Tx> Begin(const platform::Context& ctx) const;
  // Runs f(tx) in a transaction: committed when f succeeds, rolled back when
  // it fails (its error is given back unchanged).
  template <class F>
  platform::Expected<void> InTx(const platform::Context& ctx, F&& f) const {
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    platform::Expected<void> r = f(*tx);
    if (!r) return r;
    return tx->Commit(ctx);
  }
  platform::Expected<void> Ping(const platform::Context& ctx) const;
  platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const override;
  [[nodiscard]] PoolStats Stats() const;
  // Closes idle connections now and busy ones when they come back; later
  // calls fail with "closed pool".
  void Close();

 protected:
  platform::Expected<Rows> Run(const platform::Context& ctx, std::string_view sql, const Args& args) const override;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

namespace testing {
// For tests only: runs on the committing thread after every COMMIT that
// succeeded, with the context it ran under; an empty function removes it.
void SetAfterCommit(std::function<void(const platform::Context&)> hook);
}  // namespace testing

// A context that ends at the earlier of its parent's deadline and now + limit,
// and is cancelled with its parent while it lives.
class ScopedTimeout {
 public:
  ScopedTimeout(const platform::Context& parent, std::chrono::nanoseconds limit);
  ~ScopedTimeout();
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;
  [[nodiscard]] const platform::Context& ctx() const { return *child_; }

 private:
  platform::Context* parent_;
  std::shared_ptr<platform::Context> child_;
  uint64_t hook_ = 0;
};

}  // namespace platform::db
