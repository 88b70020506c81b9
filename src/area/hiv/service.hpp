#pragma once
// The HIV counselling records: saved by visit (created, or replaced whole)
// and read by visit, both for visits of the caller's centre only.
#include <memory>
#include <optional>

#include "area/hiv/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace area::programme {
class ProgramKhususRepository;
}

namespace area::hiv {

class HivRepository;

class HivService {
 public:
  HivService(std::shared_ptr<HivRepository> repo, std::shared_ptr<programme::ProgramKhususRepository> centre);

  // 404 "Visit not found" / "Participant not found" when the centre has no
  // such visit or participant; nothing is stored then.
  platform::Expected<HivCounseling> Upsert(const platform::Scope& s, const CreateHivCounselingRequest& req) const;
  // 404 "Visit not found" for a visit the centre does not have; none for
  // one of its visits without a record.
  platform::Expected<std::optional<HivCounseling>> GetByVisitID(const platform::Scope& s,
                                                                const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<HivRepository> repo_;
  std::shared_ptr<programme::ProgramKhususRepository> centre_;
};

}  // namespace area::hiv
