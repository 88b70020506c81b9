#pragma once
#include <any>
#include <cstdint>
#include <memory>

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

template <class T>
struct Result {
  int64_t Page = 0, PerPage = 0, Total = 0, TotalPages = 0;
  T Data{};
};

// Rounded-up quotient, at least 1.
int64_t TotalPages(int64_t total, int64_t per_page);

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
