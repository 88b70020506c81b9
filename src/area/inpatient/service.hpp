#pragma once
// The rules of the inpatient stay: one assessment per visit of the caller's
// centre that places the visit in a bed of the register, progress notes
// added to it, and the centre's bed lists.
#include <memory>
#include <vector>

#include "area/inpatient/model.hpp"
#include "area/inpatient/records.hpp"
#include "area/visit/face.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::inpatient {

class InpatientRepository;

class InpatientService {
 public:
  InpatientService(std::shared_ptr<InpatientRepository> repo, std::shared_ptr<visit::Visits> visits,
                   std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<InpatientAssessmentResponse> CreateOrUpdateAssessment(
      const platform::Actor& a, const CreateInpatientAssessmentRequest& req) const;
  platform::Expected<InpatientAssessmentResponse> GetAssessmentByVisitID(const platform::Scope& s,
                                                                         const platform::Uuid& visit_id) const;
  platform::Expected<InpatientProgressNoteResponse> CreateProgressNote(
      const platform::Actor& a, const CreateInpatientProgressNoteRequest& req) const;
  platform::Expected<std::vector<Bed>> GetBeds(const platform::Scope& s) const;
  platform::Expected<std::vector<Bed>> GetAvailableBeds(const platform::Scope& s) const;

 private:
  // The answer of the visit's stored assessment with its visit, creator and
  // notes (each with its recorder and verifier).
  platform::Expected<InpatientAssessmentResponse> Load(const platform::Scope& s, const InpatientAssessment& rec,
                                                       visit::Visit visit) const;

  std::shared_ptr<InpatientRepository> repo_;
  std::shared_ptr<visit::Visits> visits_;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::inpatient
