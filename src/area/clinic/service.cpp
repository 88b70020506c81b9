/*
 * Turns requests into rows for the repository and the repository's outcomes into answers for the
 * routes. The caller's Scope goes along with each repository call, and the service keeps no state
 * besides the repository. Outcomes are read in a fixed order: a failed call becomes an internal
 * error, then an absent row becomes a not-found error, and what is left is the result. Clinic
 * writes look for a refused code before the general failure, as that one is the client's to
 * correct.
 */
#include "area/clinic/service.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/clinic/repository.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::clinic {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;
using platform::Scope;

namespace {

// Used by CreatePoli alone; an update keeps a 0.
constexpr int kDefaultDailyQuota = 50;
constexpr int kDefaultAvgServiceTime = 15;

std::shared_ptr<const platform::AppError> PoliNotFound() { return platform::NewNotFoundError("Poli"); }
std::shared_ptr<const platform::AppError> TariffNotFound() { return platform::NewNotFoundError("Tariff"); }

// A write the centre's key on clinic codes refused: the code is taken.
bool CodeTaken(const platform::Error& err) {
  // Both tests are needed: a clash on another unique key is not about the code and stays an
  // internal error. The name must equal the constraint's name in the database, or a taken code
  // would be answered as an internal error too.
  return platform::db::IsUniqueViolation(err) && platform::db::Constraint(err) == "uq_polis_puskesmas_code";
}
std::shared_ptr<const platform::AppError> CodeTakenError() {
  return platform::NewValidationError("Poli code already exists");
}

// The page count of the price list: 0 when nothing matches.
int64_t TariffTotalPages(int64_t total, int64_t per_page) {
  // The guard also keeps a zero page size from dividing. A part page counts as a whole one: 41
  // tariffs at 20 a page give 2 + 1 = 3 pages, 40 give 2. Dividing before adding cannot overflow
  // for a large total.
  if (per_page <= 0 || total <= 0) return 0;
  return total / per_page + (total % per_page != 0 ? 1 : 0);
}

}  // namespace

ClinicService::ClinicService(std::shared_ptr<ClinicRepository> repo) : repo_(std::move(repo)) {}

// ---------------------------------------------------------------- clinics

Expected<platform::List<Poli>> ClinicService::GetPolis(const Scope& s) const {
  auto polis = repo_->ListPolis(s);
  if (!polis) return Internal(polis.error(), "Failed to get polis");
  // The default list is what makes the answer null for a centre without active clinics.
  if (polis->empty()) return platform::List<Poli>();
  return platform::List<Poli>(std::move(*polis));
}

Expected<Poli> ClinicService::GetPoli(const Scope& s, const platform::Uuid& id) const {
  auto found = repo_->FindPoli(s, id);
  if (!found) return Internal(found.error(), "Failed to get poli");
  // Two layers: the Expected tells whether the read worked, the optional inside whether there is a
  // row. The outer one has to be tested first, since it holds no optional after a failure.
  if (!*found) return Fail(PoliNotFound());
  return std::move(**found);
}

Expected<Poli> ClinicService::CreatePoli(const Scope& s, const CreatePoliRequest& req) const {
  Poli p;
  platform::CopyMembers(p, req);
  // Set after the copy, so a new clinic starts active. The defaults also have to follow the copy
  // because they test the copied values: a quota of 0 becomes 50, one of 30 stays.
  p.is_active = true;
  if (p.daily_quota == 0) p.daily_quota = kDefaultDailyQuota;
  if (p.avg_service_time == 0) p.avg_service_time = kDefaultAvgServiceTime;
  // p is passed by reference and comes back with its id and timestamps, so it can be returned
  // without another read.
  if (auto created = repo_->CreatePoli(s, p); !created) {
    if (CodeTaken(created.error())) return Fail(CodeTakenError());
    return Internal(created.error(), "Failed to create poli");
  }
  return p;
}

Expected<Poli> ClinicService::UpdatePoli(const Scope& s, const platform::Uuid& id, const UpdatePoliRequest& req) const {
  Poli p;
  p.id = id;
  // Only the id goes in; the repository loads the stored row into p and runs the lambda on it
  // before writing. The lambda holds req by reference, so it must not outlive this call.
  auto updated = repo_->UpdatePoli(s, p, [&req](Poli& row) { platform::CopyMembers(row, req); });
  if (!updated) {
    if (CodeTaken(updated.error())) return Fail(CodeTakenError());
    return Internal(updated.error(), "Failed to update poli");
  }
  // With no row found, p holds little more than the id and must not be returned as a clinic.
  if (!*updated) return Fail(PoliNotFound());
  return p;
}

Expected<void> ClinicService::DeletePoli(const Scope& s, const platform::Uuid& id) const {
  auto done = repo_->DeactivatePoli(s, id);
  if (!done) return Internal(done.error(), "Failed to delete poli");
  if (!*done) return Fail(PoliNotFound());
  return {};
}

// ---------------------------------------------------------------- tariffs

Expected<pagination::Page<platform::List<Tariff>>> ClinicService::GetTariffs(const Scope& s,
                                                                             const pagination::Params& params,
                                                                             const std::string& search) const {
  auto page = repo_->ListTariffs(s, search, params.PerPage, params.Offset);
  if (!page) return Internal(page.error(), "Failed to get tariffs");
  pagination::Page<platform::List<Tariff>> out;
  // A page past the end has no rows either and takes the same default list. Only the rows are
  // moved out, so the total in page->second can still be read below.
  if (!page->first.empty()) out.items = platform::List<Tariff>(std::move(page->first));
  out.meta = {params.Page, params.PerPage, page->second, TariffTotalPages(page->second, params.PerPage)};
  return out;
}

Expected<Tariff> ClinicService::GetTariff(const Scope& s, const platform::Uuid& id) const {
  auto found = repo_->FindTariff(s, id);
  if (!found) return Internal(found.error(), "Failed to get tariff");
  if (!*found) return Fail(TariffNotFound());
  return std::move(**found);
}

Expected<Tariff> ClinicService::CreateTariff(const Scope& s, const CreateTariffRequest& req) const {
  Tariff t;
  platform::CopyMembers(t, req);  // a category that is not a UUID is none
  t.is_active = true;
  // t has no effective date at this point; the repository fills in the column's default along with
  // the timestamps.
  if (auto created = repo_->CreateTariff(s, t); !created) return Internal(created.error(), "Failed to create tariff");
  return t;
}

Expected<Tariff> ClinicService::UpdateTariff(const Scope& s, const platform::Uuid& id,
                                             const UpdateTariffRequest& req) const {
  Tariff t;
  t.id = id;
  // Works on the locked row as UpdatePoli does, so the stored dates survive the copy.
  auto updated = repo_->UpdateTariff(s, t, [&req](Tariff& row) { platform::CopyMembers(row, req); });
  if (!updated) return Internal(updated.error(), "Failed to update tariff");
  if (!*updated) return Fail(TariffNotFound());
  return t;
}

Expected<void> ClinicService::DeleteTariff(const Scope& s, const platform::Uuid& id) const {
  auto done = repo_->DeactivateTariff(s, id);
  if (!done) return Internal(done.error(), "Failed to delete tariff");
  if (!*done) return Fail(TariffNotFound());
  return {};
}

Expected<void> ClinicService::ImportTariffs(const Scope& s, const ImportTariffRequest& req) const {
  std::vector<Tariff> tariffs;
  tariffs.reserve(req.items.size());
  // Item order is kept, as the repository upserts in that order. Category and dates stay unset; an
  // empty description is stored as an empty text and a bpjs_price of 0 as 0.
  for (const auto& item : req.items) {
    Tariff t;
    t.code = item.code;
    t.name = item.name;
    t.description = std::optional<std::string>(item.description);  // never NULL
    t.price = item.price;
    t.bpjs_price = std::optional<double>(item.bpjs_price);  // never NULL
    t.is_active = true;
    tariffs.push_back(std::move(t));
  }
  // The import is one transaction, so a failing line leaves none of the others stored.
  if (auto done = repo_->ImportTariffs(s, tariffs); !done) return Internal(done.error(), "Failed to import tariffs");
  return {};
}

}  // namespace area::clinic
