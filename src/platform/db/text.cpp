/*
 * Converts values to and from the text forms PostgreSQL uses, builds an ORDER BY term, and gives
 * read access to a libpq result. The parsers report unreadable text by returning false, and the
 * number parsers accept a text only when it is consumed to its end. Result wraps a PGresult
 * pointer that may be null, and its accessors then answer as for an empty result. The row count a
 * command reports goes through the same integer parser as column values.
 */
#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace platform::db {

// ---------------------------------------------------------------- errors

bool IsContextError(const platform::Error& e) {
  // Matched at the end of the text because wrapping puts the cause last: "failed to get poli:
  // context canceled" still counts.
  std::string_view t = e.Text();
  return t.ends_with("context deadline exceeded") || t.ends_with("context canceled");
}

// ---------------------------------------------------------------- text forms

namespace detail {

// NaN and the infinities are spelled as PostgreSQL spells them. Other values get the shortest
// digits that read back to the same double, at most 24 characters, so the buffer suffices.
// to_chars writes no terminator, hence the length from r.ptr.
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A missing element is the bare word NULL. A present one is quoted whatever it holds, so the text
// "NULL", an empty string or a comma inside it stays one text element.
void AppendArrayElement(std::string& out, const std::optional<std::string>& element) {
  if (!element) {
    out.append("NULL");
    return;
  }
  out.push_back('"');
  for (char c : *element) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A numeric's text with a zero fraction ("12.00") is a whole number too.
static std::string_view WholePart(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0) return s;
  for (size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] != '0') return s;
  }
  return s.substr(0, dot);
}

// "12.00" is cut to "12" and read as 12; "12.50" stays whole, parsing stops at the dot and the
// result is false. A value out of range fails through r.ec.
bool ParseInt64(std::string_view s, int64_t& out) {
  s = WholePart(s);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseUint64(std::string_view s, uint64_t& out) {
  s = WholePart(s);
  if (s.empty() || s[0] == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "t" || s == "true") {
    out = true;
    return true;
  }
  if (s == "f" || s == "false") {
    out = false;
    return true;
  }
  return false;
}

// out is emptied first and filled as elements are read, so after a false return it may hold the
// elements before the bad spot.
bool ParseArray(std::string_view s, std::vector<std::optional<std::string>>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  auto skip = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  if (n > 0 && s[0] == '[') {  // explicit bounds: "[0:1]={...}"
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    i = eq + 1;
  }
  skip();
  if (i >= n || s[i] != '{') return false;
  ++i;
  skip();
  if (i < n && s[i] == '}') {
    ++i;
    skip();
    return i == n;
  }
  while (true) {
    skip();
    if (i >= n || s[i] == '{') return false;  // one dimension only
    std::string v;
    if (s[i] == '"') {
      ++i;
      while (i < n && s[i] != '"') {
        if (s[i] == '\\' && ++i >= n) return false;
        v.push_back(s[i++]);
      }
      if (i >= n) return false;
      ++i;
      out.emplace_back(std::move(v));
    } else {
      // An escaped character makes the element plain text, so \NULL is the string "NULL" and not a
      // missing value. It also moves keep past itself, so an escaped trailing blank survives the
      // trim.
      bool escaped = false;
      size_t keep = 0;  // length without trailing blanks
      while (i < n && s[i] != ',' && s[i] != '}') {
        if (s[i] == '\\') {
          if (++i >= n) return false;
          escaped = true;
          v.push_back(s[i++]);
          keep = v.size();
          continue;
        }
        v.push_back(s[i]);
        if (s[i] != ' ' && s[i] != '\t') keep = v.size();
        ++i;
      }
      v.resize(keep);
      if (!escaped && v.size() == 4 && (v[0] == 'N' || v[0] == 'n') && (v[1] == 'U' || v[1] == 'u') &&
          (v[2] == 'L' || v[2] == 'l') && (v[3] == 'L' || v[3] == 'l')) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(v));
      }
    }
    skip();
    if (i >= n) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}') {
      ++i;
      skip();
      return i == n;
    }
    return false;
  }
}

bool ParseTime(std::string_view s, platform::Time& out) {
  if (s.size() == 10) {  // a date column: midnight UTC
    auto d = platform::Date::Parse(s);
    if (!d) return false;
    out = platform::Time::FromUnix(d->DaysFromEpoch() * 86400);
    return true;
  }
  auto t = platform::Time::ParsePostgres(s);
  if (!t) return false;
  out = *t;
  return true;
}

// Takes a timestamp's text too, by its first ten characters: "2024-05-01 23:30:00" gives
// 2024-05-01, with no time zone conversion.
bool ParseDate(std::string_view s, platform::Date& out) {
  if (s.size() < 10 || (s.size() > 10 && s[10] != ' ' && s[10] != 'T')) return false;
  auto d = platform::Date::Parse(s.substr(0, 10));
  if (!d) return false;
  out = *d;
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------- statements

std::string OrderBy(std::initializer_list<SortKey> keys, std::string_view by, std::string_view fallback,
                    std::string_view order, bool ascending_by_default) {
  // by and order are only compared, never copied into the SQL: the column comes from keys or
  // fallback. If a key is listed twice, the later entry wins.
  std::string_view column = fallback;
  for (const auto& k : keys)
    if (k.key == by) column = k.column;
  const std::string_view other = ascending_by_default ? "DESC" : "ASC";
  // Only the opposite of the default direction, in either case, flips it. With ascending as
  // default, "desc" gives DESC, while "asc", an empty text or an unknown word keeps ASC.
  bool flip = order.size() == other.size();
  for (size_t i = 0; flip && i < order.size(); ++i)
    flip = std::toupper(static_cast<unsigned char>(order[i])) == other[i];
  const bool ascending = ascending_by_default != flip;
  return std::string(column) + (ascending ? " ASC" : " DESC");
}

// ---------------------------------------------------------------- results

namespace detail {

bool HasColumnWithPrefix(const Rows& rows, std::string_view prefix) {
  for (int i = 0; i < rows.ColumnCount(); ++i)
    if (rows.ColumnName(i).starts_with(prefix)) return true;
  return false;
}

// False when every mapped column, nested plans included, is null, as an outer join without a match
// gives. Negative column numbers and empty nested plans are passed over.
bool AnyValue(const Row& row, const RecordPlan& plan) {
  for (int col : plan.cols)
    if (col >= 0 && !row.IsNull(col)) return true;
  for (const auto& sub : plan.nested)
    if (sub && AnyValue(row, *sub)) return true;
  return false;
}

}  // namespace detail

// The result is owned here and cleared once. Views from ColumnName and Value point into it and
// must not outlive it.
Result::~Result() {
  if (res_) PQclear(res_);
}
int Result::RowCount() const { return res_ ? PQntuples(res_) : 0; }
int Result::ColumnCount() const { return res_ ? PQnfields(res_) : 0; }
std::string_view Result::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_, col) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}
int Result::ColumnIndex(std::string_view name, int from) const {
  const int n = ColumnCount();
  // The search starts at from and wraps round: with 5 columns and from 3 it tries 3, 4, 0, 1, 2.
  // Of columns sharing a name, the first met from there is found.
  if (from < 0 || from >= n) from = 0;
  for (int k = 0; k < n; ++k) {
    const int i = (from + k) % n;
    const char* c = PQfname(res_, i);
    // name need not be null-terminated, so its length bounds the comparison; the check for the end
    // of c keeps "id" from matching "id_card".
    if (c && std::strncmp(c, name.data(), name.size()) == 0 && c[name.size()] == '\0') return i;
  }
  return -1;
}
bool Result::IsNull(int row, int col) const { return !res_ || PQgetisnull(res_, row, col); }
std::string_view Result::Value(int row, int col) const {
  if (!res_) return {};
  // A null column also gives an empty view, so only IsNull tells it from an empty string.
  return std::string_view(PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col)));
}
int64_t Result::Affected() const {
  if (!res_) return 0;
  int64_t n = 0;
  const char* t = PQcmdTuples(res_);
  // Commands that report no count give an empty text here, and n stays 0.
  if (t && *t) detail::ParseInt64(t, n);
  return n;
}
std::string Result::CommandTag() const {
  const char* t = res_ ? PQcmdStatus(res_) : nullptr;
  return t ? std::string(t) : std::string();
}

}  // namespace platform::db
