/*
 * Turns the page and per_page texts into bounded numbers and works out the offset and page count
 * of a list. Unusable text falls back to the defaults instead of failing, and the arithmetic is
 * kept from overflowing.
 */
#include "frame/pagination/pagination.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace pagination {

namespace {
// The whole text must be a decimal number with at most one sign: "12x", "+" and out-of-range
// values give def.
int64_t ParseOr(const std::string& v, int64_t def) {
  if (v.empty()) return def;
  std::string_view s = v;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return def;
  if (!neg && mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return def;
  // The negative side reaches one further than the positive; 0 - mag then wraps in unsigned
  // arithmetic, where negating a signed value could overflow.
  if (neg && mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return def;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}
}  // namespace

Params FromValues(const std::string& page_text, const std::string& per_page_text) {
  Params p;
  p.Page = ParseOr(page_text, DefaultPage);
  p.PerPage = ParseOr(per_page_text, DefaultPerPage);
  if (p.Page <= 0) p.Page = DefaultPage;
  if (p.PerPage <= 0) p.PerPage = DefaultPerPage;
  // Capped before the offset is computed: page 3 with per_page 500 becomes 100 a page, offset 200.
  if (p.PerPage > MaxPerPage) p.PerPage = MaxPerPage;
  // A page so large that its offset leaves the 64-bit range reads past every row.
  int64_t off;
  if (__builtin_mul_overflow(p.Page - 1, p.PerPage, &off)) off = std::numeric_limits<int64_t>::max();
  p.Offset = off;
  return p;
}

int64_t ClampPage(int64_t page, int64_t per_page) {
  if (per_page <= 1 || page <= 1) return page;
  // Dividing the limit avoids the product that could overflow.
  const int64_t last_offset_pages = std::numeric_limits<int64_t>::max() / per_page;
  return page - 1 > last_offset_pages ? last_offset_pages + 1 : page;
}

Params NewParams(const platform::http::Request& r) { return FromValues(r.Query("page"), r.Query("per_page")); }

// 41 items at 20 a page give 3 pages; an empty list gives 1.
int64_t TotalPages(int64_t total, int64_t per_page) {
  if (per_page <= 0) return 1;
  auto pages = static_cast<int64_t>(std::ceil(static_cast<double>(total) / static_cast<double>(per_page)));
  return pages < 1 ? 1 : pages;
}

}  // namespace pagination
