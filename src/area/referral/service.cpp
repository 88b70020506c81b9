/*
 * Bounds a page request before it reaches the repository, and builds a new referral from the
 * request body and the caller's identity. List answers one page with its paging figures; Create
 * fills in the defaults, stores the record and answers with it. A failed repository call goes
 * through Internal with a message, while a missing patient or visit becomes one of the two shared
 * not-found errors.
 */
#include "area/referral/service.hpp"

#include <optional>
#include <string>
#include <utility>

#include "area/referral/repository.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::referral {

using platform::Expected;
using platform::Fail;
using platform::Internal;

const std::shared_ptr<const platform::AppError> ErrPatientNotFound = platform::NewNotFoundError("Patient");
const std::shared_ptr<const platform::AppError> ErrVisitNotFound = platform::NewNotFoundError("Visit");

ReferralService::ReferralService(std::shared_ptr<ReferralRepository> repo) : repo_(std::move(repo)) {}

Expected<pagination::Page<std::vector<ReferralResponse>>> ReferralService::List(const platform::Scope& s,
                                                                                const ListFilter& f, int64_t page,
                                                                                int64_t per_page) const {
  if (page < 1) page = 1;
  if (per_page < 1) per_page = kDefaultPerPage;
  if (per_page > pagination::MaxPerPage) per_page = pagination::MaxPerPage;
  // Pages count from 1: page 3 at 10 per page skips (3 - 1) * 10 = 20 rows. Without the bounds
  // above, page 0 would give a negative offset.
  auto rows = repo_->List(s, f, per_page, (page - 1) * per_page);
  if (!rows) return Internal(rows.error(), "Failed to list referrals");
  pagination::Page<std::vector<ReferralResponse>> out;
  out.items.reserve(rows->first.size());
  for (const auto& r : rows->first) out.items.push_back(platform::Copied<ReferralResponse>(r));
  const int64_t total = rows->second;
  out.meta = pagination::Meta{page, per_page, total, total > 0 ? pagination::TotalPages(total, per_page) : 0};
  return out;
}

Expected<ReferralResponse> ReferralService::Create(const platform::Actor& a, const CreateReferralRequest& req) const {
  // The body's texts read by the validator: an identifier "" is none.
  auto r = platform::Copied<Referral>(static_cast<const ReferralFields&>(req));
  // The creator is taken from the actor, not from the body.
  r.created_by = a.user_id;
  r.patient_id = req.patient_id.value;
  r.visit_id = req.visit_id.value;
  r.referral_date = req.referral_date.value.value_or(platform::Date{});
  r.referral_type = req.referral_type.empty() ? std::string(kTypeGeneral) : req.referral_type;
  r.status = kStatusPending;

  auto outcome = repo_->Create(a, r);
  if (!outcome) return Internal(outcome.error(), "Failed to create referral");
  // A missing patient or visit arrives as an ordinary outcome, apart from a failed call, so
  // neither is answered as an internal error.
  switch (*outcome) {
    case CreateOutcome::kPatientNotFound:
      return Fail(ErrPatientNotFound);
    case CreateOutcome::kVisitNotFound:
      return Fail(ErrVisitNotFound);
    case CreateOutcome::kCreated:
      break;
  }
  return platform::Copied<ReferralResponse>(r);
}

}  // namespace area::referral
