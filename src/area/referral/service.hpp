#pragma once
// The rules of referrals: defaults of a new referral, the paging bounds.
#include <cstdint>
#include <memory>
#include <vector>

#include "area/referral/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace area::referral {

class ReferralRepository;

// The refusal of a patient_id or visit_id that names no record of the
// caller's centre (another centre's record answers as an absent one).
extern const std::shared_ptr<const platform::AppError> ErrPatientNotFound;
extern const std::shared_ptr<const platform::AppError> ErrVisitNotFound;

inline constexpr int64_t kDefaultPerPage = 10;

class ReferralService {
 public:
  explicit ReferralService(std::shared_ptr<ReferralRepository> repo);

  // A page of the centre's referrals; per_page below 1 becomes 10, above
  // 100 becomes 100. total_pages is 0 when nothing matches.
  platform::Expected<pagination::Page<std::vector<ReferralResponse>>> List(const platform::Scope& s,
                                                                           const ListFilter& f, int64_t page,
                                                                           int64_t per_page) const;
  // Records a referral of the caller's centre with status "pending".
  platform::Expected<ReferralResponse> Create(const platform::Actor& a, const CreateReferralRequest& req) const;

 private:
  std::shared_ptr<ReferralRepository> repo_;
};

}  // namespace area::referral
