/*
 * Carries out the registry's operations for the routes, mapping request bodies onto records and
 * repository failures onto answers. A write refused because the code is in use becomes a
 * validation error, and other failures become internal errors with a message for the operation.
 * Uniqueness is not checked beforehand: the database decides during the write, so two requests
 * racing for one code cannot both succeed.
 */
#include "area/puskesmas/service.hpp"

#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::puskesmas {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

std::shared_ptr<const platform::AppError> ErrCodeTaken() { return platform::NewValidationError("Code already exists"); }

// The code is another centre's: the unique index on the lower-cased code
// refused the write.
bool CodeTaken(const platform::Error& err) {
  // Both tests are needed: a violation of another unique constraint, such as one on the id, must
  // not be reported as a taken code. As the index is on the lower-cased code, "PKM01" and "pkm01"
  // count as the same.
  return platform::db::IsUniqueViolation(err) && platform::db::Constraint(err) == "idx_puskesmas_code_lower";
}

}  // namespace

PuskesmasService::PuskesmasService(std::shared_ptr<PuskesmasRepository> repo) : repo_(std::move(repo)) {}

Expected<pagination::Page<std::vector<Puskesmas>>> PuskesmasService::List(const platform::Context& ctx,
                                                                          const pagination::Params& params,
                                                                          const ListFilter& filter) const {
  auto page = repo_->List(ctx, filter, params.PerPage, params.Offset);
  if (!page) return Internal(page.error(), "Failed to list puskesmas");
  std::vector<Puskesmas> items;
  items.reserve(page->first.size());
  for (const auto& row : page->first) items.push_back(row);
  // page->second is the count of all matches, not the number of items on this page.
  return pagination::NewPage(params, page->second, std::move(items));
}

Expected<Puskesmas> PuskesmasService::GetByID(const platform::Context& ctx, const platform::Uuid& id) const {
  auto found = repo_->FindByID(ctx, id);
  // A failed query and a missing row are separate cases, and only the second is a 404.
  if (!found) return Internal(found.error(), "Failed to get puskesmas");
  if (!*found) return Fail(platform::NewNotFoundError("Puskesmas"));
  return **found;
}

Expected<Puskesmas> PuskesmasService::Create(const platform::Context& ctx, const CreatePuskesmasRequest& req) const {
  // The request has no id field, so the repository gives the record a new one.
  Puskesmas p;
  // An absent optional field becomes NULL, an absent is_active false.
  platform::CopyMembers(p, req);
  if (auto created = repo_->Create(ctx, p); !created) {
    if (CodeTaken(created.error())) return Fail(ErrCodeTaken());
    return Internal(created.error(), "Failed to create puskesmas");
  }
  return p;
}

Expected<Puskesmas> PuskesmasService::Update(const platform::Context& ctx, const platform::Uuid& id,
                                             const UpdatePuskesmasRequest& req) const {
  Puskesmas p;
  // Only the id matters at this point, since the repository replaces p with the stored row. The
  // lambda then copies just the request's fields over that row, which leaves its id and created_at
  // as they were.
  p.id = id;
  // The row's refreshed updated_at is read back, so the answer shows the
  // time the row now carries.
  auto updated = repo_->Update(ctx, p, [&req](Puskesmas& row) { platform::CopyMembers(row, req); });
  if (!updated) {
    if (CodeTaken(updated.error())) return Fail(ErrCodeTaken());
    return Internal(updated.error(), "Failed to update puskesmas");
  }
  // This test must come before p is returned: without a stored row, p holds nothing but the id set
  // above.
  if (!*updated) return Fail(platform::NewNotFoundError("Puskesmas"));
  return p;
}

}  // namespace area::puskesmas
