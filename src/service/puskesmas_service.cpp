/*
 * Serves the registry by turning requests into repository calls and the stored models into
 * responses, keeping nothing between calls but the repository pointer. A write follows a fixed
 * order: the code is tested for a duplicate, ApplyRequest fills a model, the repository stores it,
 * and the answer is built from that same model without a second read. Update starts from the
 * stored record instead of a blank one, so whatever ApplyRequest does not set carries over into
 * the write.
 */
#include "service/puskesmas_service.hpp"

#include "pkg/response/response.hpp"
#include "platform/log/log.hpp"
#include "repository/puskesmas_repository.hpp"

namespace service {

namespace log = platform::log;

namespace {

// Every field of the request replaces the record's: an absent optional field
// becomes NULL, an absent is_active false.
void ApplyRequest(model::Puskesmas& p, const dto::request::CreatePuskesmasRequest& req) {
  p.code = req.code;
  p.name = req.name;
  p.type = req.type;
  p.accreditation = req.accreditation;
  p.address = req.address;
  p.village_code = req.village_code;
  p.district_code = req.district_code;
  p.regency_code = req.regency_code;
  p.province_code = req.province_code;
  p.postal_code = req.postal_code;
  p.latitude = req.latitude;
  p.longitude = req.longitude;
  p.phone = req.phone;
  p.email = req.email;
  p.website = req.website;
  p.head_name = req.head_name;
  p.head_nip = req.head_nip;
  p.is_active = req.is_active;
}

}  // namespace

// The methods call through repo_ without testing it, so the pointer handed in has to be non-null.
PuskesmasService::PuskesmasService(std::shared_ptr<repository::PuskesmasRepository> repo) : repo_(std::move(repo)) {}

std::shared_ptr<PuskesmasService> NewPuskesmasService(std::shared_ptr<repository::PuskesmasRepository> repo) {
  return std::make_shared<PuskesmasService>(std::move(repo));
}

platform::Expected<dto::response::PuskesmasListResponse> PuskesmasService::List(
    const platform::Context& ctx, const pagination::Params& params, const std::string& search,
    std::optional<bool> is_active, const std::string& sort_by, const std::string& sort_order) const {
  repository::PuskesmasListParams p;
  p.Search = search;
  // Stays optional on the way down, so the repository can tell "no filter given" from a request
  // for the inactive centres.
  p.IsActive = is_active;
  p.Offset = params.Offset;
  p.Limit = params.PerPage;
  p.SortBy = sort_by;
  p.SortOrder = sort_order;

  auto page = repo_->List(ctx, p);
  if (!page) {
    log::Error().Err(page.error()).Msg("Failed to list puskesmas");
    return platform::Fail(response::ErrInternal);
  }
  // page->first holds the rows of this page and page->second the total that the page count is
  // worked out from, so total can be larger than the number of rows returned.
  dto::response::PuskesmasListResponse out;
  out.puskesmas.reserve(page->first.size());
  for (const auto& row : page->first) out.puskesmas.push_back(dto::response::ToPuskesmasDetailResponse(row));
  out.page = params.Page;
  out.per_page = params.PerPage;
  out.total = page->second;
  out.total_pages = pagination::TotalPages(page->second, params.PerPage);
  return out;
}

platform::Expected<dto::response::PuskesmasDetailResponse> PuskesmasService::GetByID(const platform::Context& ctx,
                                                                                     const platform::Uuid& id) const {
  auto found = repo_->FindByID(ctx, id);
  if (!found) {
    log::Error().Err(found.error()).Str("id", id.String()).Msg("Failed to get puskesmas");
    return platform::Fail(response::ErrInternal);
  }
  // Two layers are unwrapped: the outer one failed if the query itself went wrong, while an empty
  // inner optional means the query ran and found no row.
  if (!*found) return platform::Fail(response::NewNotFoundError("Puskesmas"));
  return dto::response::ToPuskesmasDetailResponse(**found);
}

platform::Expected<dto::response::PuskesmasDetailResponse> PuskesmasService::Create(
    const platform::Context& ctx, const dto::request::CreatePuskesmasRequest& req) const {
  // There is no record yet, so a default id is passed where Update passes the id of the record
  // being changed.
  auto taken = repo_->ExistsCode(ctx, req.code, platform::Uuid{});
  if (!taken) return platform::Fail(response::ErrInternal);
  if (*taken) return platform::Fail(response::NewValidationError("Code already exists"));

  model::Puskesmas p;
  ApplyRequest(p, req);
  auto created = repo_->Create(ctx, p);
  if (!created) {
    log::Error().Err(created.error()).Msg("Failed to create puskesmas");
    return platform::Fail(response::ErrInternal);
  }
  // Values that the database sets on insert show here only if the repository wrote them back into
  // p.
  return dto::response::ToPuskesmasDetailResponse(p);
}

platform::Expected<dto::response::PuskesmasDetailResponse> PuskesmasService::Update(
    const platform::Context& ctx, const platform::Uuid& id, const dto::request::UpdatePuskesmasRequest& req) const {
  auto found = repo_->FindByID(ctx, id);
  if (!found || !*found) return platform::Fail(response::NewNotFoundError("Puskesmas"));
  // Moves the record out of found, which must not be read for its contents after this line.
  model::Puskesmas p = std::move(**found);

  auto taken = repo_->ExistsCode(ctx, req.code, id);
  if (!taken) return platform::Fail(response::ErrInternal);
  if (*taken) return platform::Fail(response::NewValidationError("Code already exists"));

  ApplyRequest(p, req);
  // The repository reads back the refreshed updated_at, so the answer shows
  // the time the row now carries.
  auto updated = repo_->Update(ctx, p);
  if (!updated) {
    log::Error().Err(updated.error()).Msg("Failed to update puskesmas");
    return platform::Fail(response::ErrInternal);
  }
  return dto::response::ToPuskesmasDetailResponse(p);
}

}  // namespace service
