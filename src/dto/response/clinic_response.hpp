#pragma once
// What the clinic and tariff endpoints hand to their envelope.
#include <cstdint>
#include <vector>

#include "model/poli.hpp"
#include "model/tariff.hpp"
#include "pkg/response/response.hpp"
#include "platform/json/types.hpp"

namespace dto::response {

// A page of the tariff list. Its page count is its own: 0 when nothing
// matches, unlike the shared paging result.
struct TariffListResult {
  std::vector<model::Tariff> Tariffs;
  int64_t Page = 0;
  int64_t PerPage = 0;
  int64_t Total = 0;
  int64_t TotalPages = 0;
};

// The quotient rounded up; 0 for no rows.
int64_t TariffTotalPages(int64_t total, int64_t per_page);

// The rows of a list as the answer's data: JSON null when there are none.
platform::List<model::Poli> ToPoliListData(std::vector<model::Poli> rows);
platform::List<model::Tariff> ToTariffListData(std::vector<model::Tariff> rows);

::response::Meta ToTariffMeta(const TariffListResult& result);

}  // namespace dto::response
