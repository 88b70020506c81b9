#include "area/referral/service.hpp"

#include <optional>
#include <string>
#include <utility>

#include "area/referral/repository.hpp"
#include "platform/internal.hpp"

namespace area::referral {

using platform::Expected;
using platform::Fail;
using platform::Internal;

const std::shared_ptr<const platform::AppError> ErrPatientNotFound = platform::NewNotFoundError("Patient");
const std::shared_ptr<const platform::AppError> ErrVisitNotFound = platform::NewNotFoundError("Visit");

namespace {

// An optional identifier of the request: absent or "" is none.
std::optional<platform::Uuid> IdOf(const kit::UuidText& t) {
  if (t.text.empty()) return std::nullopt;
  return t.value;
}

}  // namespace

ReferralResponse ToReferralResponse(const Referral& r) {
  ReferralResponse out;
  out.id = r.id;
  out.puskesmas_id = r.puskesmas_id;
  out.direction = r.direction;
  out.patient_id = r.patient_id;
  out.visit_id = r.visit_id;
  out.referral_number = r.referral_number;
  out.referral_date = r.referral_date;
  out.referral_type = r.referral_type;
  out.from_facility_name = r.from_facility_name;
  out.to_facility_name = r.to_facility_name;
  out.diagnosis_code = r.diagnosis_code;
  out.reason = r.reason;
  out.status = r.status;
  out.created_at = r.created_at;
  return out;
}

ReferralService::ReferralService(std::shared_ptr<ReferralRepository> repo) : repo_(std::move(repo)) {}

Expected<pagination::Page<std::vector<ReferralResponse>>> ReferralService::List(const platform::Scope& s,
                                                                                const ListFilter& f, int64_t page,
                                                                                int64_t per_page) const {
  if (page < 1) page = 1;
  if (per_page < 1) per_page = kDefaultPerPage;
  if (per_page > pagination::MaxPerPage) per_page = pagination::MaxPerPage;
  auto rows = repo_->List(s, f, per_page, (page - 1) * per_page);
  if (!rows) return Internal(rows.error(), "Failed to list referrals");
  pagination::Page<std::vector<ReferralResponse>> out;
  out.items.reserve(rows->first.size());
  for (const auto& r : rows->first) out.items.push_back(ToReferralResponse(r));
  const int64_t total = rows->second;
  out.meta = pagination::Meta{page, per_page, total, total / per_page + (total % per_page != 0 ? 1 : 0)};
  return out;
}

Expected<ReferralResponse> ReferralService::Create(const platform::Actor& a, const CreateReferralRequest& req) const {
  Referral r;
  r.created_by = a.user_id;
  r.direction = req.direction;
  r.referral_date = req.referral_date.value.value_or(platform::Date{});
  r.referral_number = req.referral_number;
  r.referral_type = req.referral_type.empty() ? std::string(kTypeGeneral) : req.referral_type;
  r.status = kStatusPending;
  r.patient_id = IdOf(req.patient_id);
  r.visit_id = IdOf(req.visit_id);
  r.from_facility_name = req.from_facility_name;
  r.from_facility_code = req.from_facility_code;
  r.to_facility_name = req.to_facility_name;
  r.to_facility_code = req.to_facility_code;
  r.diagnosis_code = req.diagnosis_code;
  r.diagnosis_description = req.diagnosis_description;
  r.reason = req.reason;
  r.bpjs_referral_number = req.bpjs_referral_number;
  r.bpjs_fkrtl_code = req.bpjs_fkrtl_code;
  r.bpjs_fkrtl_name = req.bpjs_fkrtl_name;
  r.notes = req.notes;

  auto outcome = repo_->Create(a, r);
  if (!outcome) return Internal(outcome.error(), "Failed to create referral");
  switch (*outcome) {
    case CreateOutcome::kPatientNotFound:
      return Fail(ErrPatientNotFound);
    case CreateOutcome::kVisitNotFound:
      return Fail(ErrVisitNotFound);
    case CreateOutcome::kCreated:
      break;
  }
  return ToReferralResponse(r);
}

}  // namespace area::referral
