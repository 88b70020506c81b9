// Clinics (polis) and tariffs of MasterService. Every read and write is kept
// within the caller's health centre: a record of another centre answers as a
// missing one. A failing database is never answered as absence.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dto/request/clinic_request.hpp"
#include "dto/response/clinic_response.hpp"
#include "model/poli.hpp"
#include "model/tariff.hpp"
#include "pkg/pagination/pagination.hpp"
#include "pkg/response/response.hpp"
#include "platform/log/log.hpp"
#include "repository/master_repository.hpp"
#include "service/master_service.hpp"

namespace service {

namespace {

namespace log = platform::log;

// This and the next value replace a 0 in a create request. UpdatePoli does not use them, so a 0
// sent there is stored as 0.
constexpr int kDefaultDailyQuota = 50;
constexpr int kDefaultAvgServiceTime = 15;

std::shared_ptr<const platform::AppError> PoliNotFound() { return response::NewNotFoundError("Poli"); }
std::shared_ptr<const platform::AppError> TariffNotFound() { return response::NewNotFoundError("Tariff"); }

// The category of a tariff request: kept when it reads as a UUID, else none.
std::optional<platform::Uuid> CategoryOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return platform::Uuid::Parse(*text);
}

// A template because the create and update requests are separate types with the same field names;
// a field used here must exist in both or the code will not compile. The id, the health centre and
// the active flag are left alone, so callers set or keep them.
template <class Req>
void ApplyPoliFields(model::Poli& p, const Req& req) {
  p.code = req.code;
  p.name = req.name;
  p.description = req.description;
  p.room_number = req.room_number;
  p.floor = req.floor;
  p.daily_quota = req.daily_quota;
  p.avg_service_time = req.avg_service_time;
  p.bpjs_poli_code = req.bpjs_poli_code;
  p.sort_order = req.sort_order;
}

// Shared by create and update in the same way as ApplyPoliFields. ImportTariffs fills its rows by
// hand, so a new tariff field has to be considered there as well.
template <class Req>
void ApplyTariffFields(model::Tariff& t, const Req& req) {
  // A malformed category id raises no error: on an update it clears the stored category, just as a
  // missing one does.
  t.category_id = CategoryOf(req.category_id);
  t.code = req.code;
  t.name = req.name;
  t.description = req.description;
  t.price = req.price;
  t.bpjs_price = req.bpjs_price;
}

// The caller's clinic: the not-found error when no row has the id or the row
// belongs to another centre; a failing read is logged and internal.
platform::Expected<model::Poli> LoadOwnPoli(const repository::MasterRepository& repo, const platform::Context& ctx,
                                            const platform::Uuid& id, const platform::Uuid& puskesmas_id) {
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // a row was found. The outer has to be tested first, since a failed read has no inner value to
  // look at.
  auto found = repo.FindPoliByID(ctx, id);
  if (!found) {
    log::Error().Err(found.error()).Str("poli_id", id.String()).Msg("Failed to get poli");
    return platform::Fail(response::ErrInternal);
  }
  // The test for a row comes first because || stops there; the health centre can only be compared
  // once a row is known to exist.
  if (!*found || (*found)->puskesmas_id != puskesmas_id) return platform::Fail(PoliNotFound());
  return std::move(**found);
}

// The caller's tariff, by the same rule as LoadOwnPoli.
platform::Expected<model::Tariff> LoadOwnTariff(const repository::MasterRepository& repo, const platform::Context& ctx,
                                                const platform::Uuid& id, const platform::Uuid& puskesmas_id) {
  auto found = repo.GetTariffByID(ctx, id);
  if (!found) {
    log::Error().Err(found.error()).Str("id", id.String()).Msg("Failed to get tariff");
    return platform::Fail(response::ErrInternal);
  }
  // The tariff is looked up by id alone, so this comparison is what keeps the caller within the
  // centre.
  if (!*found || (*found)->puskesmas_id != puskesmas_id) return platform::Fail(TariffNotFound());
  return std::move(**found);
}

}  // namespace

// ---------------------------------------------------------------- clinics

platform::Expected<std::vector<model::Poli>> MasterService::GetPolis(const platform::Context& ctx,
                                                                     const platform::Uuid& puskesmas_id) const {
  // The centre is part of the query, so the rows need no ownership check of their own. A centre
  // without clinics gets an empty list, not an error.
  auto polis = masterRepo_->GetPolisByPuskesmas(ctx, puskesmas_id);
  if (!polis) {
    log::Error().Err(polis.error()).Str("puskesmas_id", puskesmas_id.String()).Msg("Failed to get polis");
    return platform::Fail(response::ErrInternal);
  }
  return std::move(*polis);
}

platform::Expected<model::Poli> MasterService::GetPoliByID(const platform::Context& ctx, const platform::Uuid& id,
                                                           const platform::Uuid& puskesmas_id) const {
  return LoadOwnPoli(*masterRepo_, ctx, id, puskesmas_id);
}

platform::Expected<model::Poli> MasterService::CreatePoli(const platform::Context& ctx,
                                                          const platform::Uuid& puskesmas_id,
                                                          const dto::request::CreatePoliRequest& req) const {
  // A new clinic has no id yet, so a default Uuid stands where UpdatePoli passes the id of the
  // clinic being changed.
  auto taken = masterRepo_->ExistsPoliCode(ctx, puskesmas_id, req.code, platform::Uuid{});
  if (!taken) return platform::Fail(response::ErrInternal);
  if (*taken) return platform::Fail(response::NewValidationError("Poli code already exists"));

  model::Poli p;
  p.puskesmas_id = puskesmas_id;
  ApplyPoliFields(p, req);
  p.is_active = true;
  // Has to follow ApplyPoliFields, which would overwrite the defaults with the request's values. A
  // request with a quota of 0 and a service time of 20 ends up with 50 and 20.
  if (p.daily_quota == 0) p.daily_quota = kDefaultDailyQuota;
  if (p.avg_service_time == 0) p.avg_service_time = kDefaultAvgServiceTime;

  auto created = masterRepo_->CreatePoli(ctx, p);
  if (!created) {
    log::Error().Err(created.error()).Msg("Failed to create poli");
    return platform::Fail(response::ErrInternal);
  }
  return p;
}

platform::Expected<model::Poli> MasterService::UpdatePoli(const platform::Context& ctx, const platform::Uuid& id,
                                                          const platform::Uuid& puskesmas_id,
                                                          const dto::request::UpdatePoliRequest& req) const {
  // Starting from the stored row keeps what the request does not carry, such as the id and the
  // health centre, when the entire record is written back.
  auto p = LoadOwnPoli(*masterRepo_, ctx, id, puskesmas_id);
  // LoadOwnPoli has already logged a failing read and chosen the answer for the caller, so its
  // error is passed on unchanged.
  if (!p) return platform::Fail(p.error());

  // The clinic's own id goes along so that saving it with an unchanged code is not taken for a
  // clash with itself.
  auto taken = masterRepo_->ExistsPoliCode(ctx, puskesmas_id, req.code, p->id);
  if (!taken) return platform::Fail(response::ErrInternal);
  if (*taken) return platform::Fail(response::NewValidationError("Poli code already exists"));

  // A full replace: what the request leaves out becomes empty; 0 stays 0.
  ApplyPoliFields(*p, req);
  // The request decides the flag here, while CreatePoli sets it to true, so an update can switch a
  // clinic off and on again.
  p->is_active = req.is_active;

  auto updated = masterRepo_->UpdatePoli(ctx, *p);
  if (!updated) {
    log::Error().Err(updated.error()).Msg("Failed to update poli");
    return platform::Fail(response::ErrInternal);
  }
  return std::move(*p);
}

platform::Expected<void> MasterService::DeletePoli(const platform::Context& ctx, const platform::Uuid& id,
                                                   const platform::Uuid& puskesmas_id) const {
  // Loaded only for the ownership check. The delete below is given the id but not the centre, so
  // without this step it would not be tied to the caller's centre.
  auto p = LoadOwnPoli(*masterRepo_, ctx, id, puskesmas_id);
  if (!p) return platform::Fail(p.error());
  auto deleted = masterRepo_->DeletePoli(ctx, id);
  if (!deleted) return platform::Fail(response::ErrInternal);
  return {};
}

// ---------------------------------------------------------------- tariffs

platform::Expected<dto::response::TariffListResult> MasterService::GetTariffs(const platform::Context& ctx,
                                                                              const platform::Uuid& puskesmas_id,
                                                                              const pagination::Params& params,
                                                                              const std::string& search) const {
  auto page = masterRepo_->GetTariffs(ctx, puskesmas_id, search, params.PerPage, params.Offset);
  if (!page) {
    log::Error().Err(page.error()).Str("puskesmas_id", puskesmas_id.String()).Msg("Failed to get tariffs");
    return platform::Fail(response::ErrInternal);
  }
  dto::response::TariffListResult out;
  // The page is a pair of the rows and the total. Moving the rows out leaves the second part
  // untouched, so the total can still be read below.
  out.Tariffs = std::move(page->first);
  out.Page = params.Page;
  out.PerPage = params.PerPage;
  out.Total = page->second;
  out.TotalPages = dto::response::TariffTotalPages(out.Total, params.PerPage);
  return out;
}

platform::Expected<model::Tariff> MasterService::GetTariffByID(const platform::Context& ctx, const platform::Uuid& id,
                                                               const platform::Uuid& puskesmas_id) const {
  return LoadOwnTariff(*masterRepo_, ctx, id, puskesmas_id);
}

platform::Expected<model::Tariff> MasterService::CreateTariff(const platform::Context& ctx,
                                                              const platform::Uuid& puskesmas_id,
                                                              const dto::request::CreateTariffRequest& req) const {
  model::Tariff t;
  t.puskesmas_id = puskesmas_id;
  // The request has no say in the health centre or the active flag: the first comes from the
  // caller's argument and the second is set to true for a new tariff.
  ApplyTariffFields(t, req);
  t.is_active = true;
  // No effective date: the repository stores the current date.
  auto created = masterRepo_->CreateTariff(ctx, t);
  if (!created) {
    log::Error().Err(created.error()).Msg("Failed to create tariff");
    return platform::Fail(response::ErrInternal);
  }
  return t;
}

platform::Expected<model::Tariff> MasterService::UpdateTariff(const platform::Context& ctx, const platform::Uuid& id,
                                                              const platform::Uuid& puskesmas_id,
                                                              const dto::request::UpdateTariffRequest& req) const {
  // Checks ownership and supplies the stored values, such as the dates, that the write below has
  // to carry along.
  auto t = LoadOwnTariff(*masterRepo_, ctx, id, puskesmas_id);
  if (!t) return platform::Fail(t.error());

  // A full replace of the editable fields; the dates stay as stored.
  ApplyTariffFields(*t, req);
  t->is_active = req.is_active;

  auto updated = masterRepo_->UpdateTariff(ctx, *t);
  if (!updated) {
    log::Error().Err(updated.error()).Msg("Failed to update tariff");
    return platform::Fail(response::ErrInternal);
  }
  return std::move(*t);
}

platform::Expected<void> MasterService::DeleteTariff(const platform::Context& ctx, const platform::Uuid& id,
                                                     const platform::Uuid& puskesmas_id) const {
  // As in DeletePoli, the loaded row serves only to check the centre, since the delete takes just
  // the id.
  auto t = LoadOwnTariff(*masterRepo_, ctx, id, puskesmas_id);
  if (!t) return platform::Fail(t.error());
  auto deleted = masterRepo_->DeleteTariff(ctx, id);
  if (!deleted) {
    log::Error().Err(deleted.error()).Str("id", id.String()).Msg("Failed to delete tariff");
    return platform::Fail(response::ErrInternal);
  }
  return {};
}

// Turns the items into rows of the caller's centre and hands them over in a single call, so there
// is one answer for the entire import and a failure does not name the item behind it. An empty
// request still makes that call, with an empty list.
platform::Expected<void> MasterService::ImportTariffs(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                                      const dto::request::ImportTariffRequest& req) const {
  std::vector<model::Tariff> tariffs;
  tariffs.reserve(req.items.size());
  for (const auto& item : req.items) {
    // A fresh object per item, so nothing carries over from the item before. The category is not
    // set here and keeps its default.
    model::Tariff t;
    t.puskesmas_id = puskesmas_id;
    t.code = item.code;
    t.name = item.name;
    t.description = std::optional<std::string>(item.description);  // never NULL
    t.price = item.price;
    // An item with a bpjs_price of 0 is therefore stored with a price of 0, not with an absent
    // one.
    t.bpjs_price = std::optional<double>(item.bpjs_price);  // never NULL
    t.is_active = true;
    tariffs.push_back(std::move(t));
  }
  // Unlike CreateTariff, this hands over rows that may match stored tariffs, which the repository
  // is asked to update instead of adding.
  auto imported = masterRepo_->BatchUpsertTariffs(ctx, tariffs);
  if (!imported) {
    log::Error().Err(imported.error()).Msg("Failed to import tariffs");
    return platform::Fail(response::ErrInternal);
  }
  return {};
}

}  // namespace service
