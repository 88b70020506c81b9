#pragma once
// Paging of list answers: the page and per_page query values, the numbers
// an answer's meta carries, and the one page type every list returns.
#include <any>
#include <cstdint>
#include <memory>

#include "platform/describe.hpp"
#include "platform/http/http.hpp"

namespace pagination {

inline constexpr int64_t DefaultPage = 1;
inline constexpr int64_t DefaultPerPage = 20;
inline constexpr int64_t MaxPerPage = 100;

struct Params {
  int64_t Page = DefaultPage;
  int64_t PerPage = DefaultPerPage;
  int64_t Offset = 0;
};

// Reads "page" and "per_page" of the query; never fails.
Params NewParams(const platform::http::Request& r);
// The same from the two texts (tests, callers without a request).
Params FromValues(const std::string& page, const std::string& per_page);

// page lowered, where need be, to the last page whose offset
// (page - 1) * per_page stays within 64 bits; per_page is at least 1.
int64_t ClampPage(int64_t page, int64_t per_page);

template <class T>
struct Result {
  int64_t Page = 0, PerPage = 0, Total = 0, TotalPages = 0;
  T Data{};
};

// Rounded-up quotient, at least 1.
int64_t TotalPages(int64_t total, int64_t per_page);

// The paging numbers of a list answer (its "meta").
struct Meta {
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(Meta, (), (page, per_page, total, total_pages))

// One page of a list: the items an answer writes as its data and the
// numbers it writes as its meta. Items is a std::vector (written [] when
// empty) or a platform::List (written null when empty).
template <class Items>
struct Page {
  Items items{};
  Meta meta;
};

// The page of params holding items out of total, with at least one page.
template <class Items>
Page<Items> NewPage(const Params& p, int64_t total, Items items) {
  return Page<Items>{std::move(items), Meta{p.Page, p.PerPage, total, TotalPages(total, p.PerPage)}};
}

template <class T>
std::shared_ptr<Result<T>> NewResult(const Params& p, int64_t total, T data) {
  auto r = std::make_shared<Result<T>>();
  r->Page = p.Page;
  r->PerPage = p.PerPage;
  r->Total = total;
  r->TotalPages = TotalPages(total, p.PerPage);
  r->Data = std::move(data);
  return r;
}

}  // namespace pagination
