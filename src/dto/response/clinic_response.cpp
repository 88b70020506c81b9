#include "dto/response/clinic_response.hpp"

#include <utility>

namespace dto::response {

int64_t TariffTotalPages(int64_t total, int64_t per_page) {
  // Also keeps a zero page size away from the division below.
  if (per_page <= 0 || total <= 0) return 0;
  // With 20 per page, 40 rows give 2 pages and 41 give 2 + 1 = 3. Adding the remainder's page
  // after dividing cannot overflow, as total + per_page - 1 could.
  return total / per_page + (total % per_page != 0 ? 1 : 0);
}

platform::List<model::Poli> ToPoliListData(std::vector<model::Poli> rows) {
  if (rows.empty()) return {};
  return platform::List<model::Poli>(std::move(rows));
}

platform::List<model::Tariff> ToTariffListData(std::vector<model::Tariff> rows) {
  if (rows.empty()) return {};
  return platform::List<model::Tariff>(std::move(rows));
}

::response::Meta ToTariffMeta(const TariffListResult& result) {
  ::response::Meta m;
  m.page = result.Page;
  m.per_page = result.PerPage;
  m.total = result.Total;
  m.total_pages = result.TotalPages;
  return m;
}

}  // namespace dto::response
