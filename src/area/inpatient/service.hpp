#pragma once
// The rules of the inpatient stay: one assessment per visit of the caller's
// centre that places the visit in a bed of the register, progress notes
// added to it, and the centre's bed lists.
#include <memory>
#include <vector>

#include "area/inpatient/model.hpp"
#include "area/inpatient/records.hpp"
#include "area/visit/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}
namespace area::visit {
class VisitRepository;
}

namespace area::inpatient {

class InpatientRepository;

class InpatientService {
 public:
  InpatientService(std::shared_ptr<InpatientRepository> repo, std::shared_ptr<visit::VisitRepository> visits,
                   std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<InpatientAssessmentResponse> CreateOrUpdateAssessment(
      const platform::Actor& a, const CreateInpatientAssessmentRequest& req) const;
  platform::Expected<InpatientAssessmentResponse> GetAssessmentByVisitID(const platform::Scope& s,
                                                                         const platform::Uuid& visit_id) const;
  platform::Expected<InpatientProgressNoteResponse> CreateProgressNote(
      const platform::Actor& a, const CreateInpatientProgressNoteRequest& req) const;
  platform::Expected<std::vector<model::Bed>> GetBeds(const platform::Scope& s) const;
  platform::Expected<std::vector<model::Bed>> GetAvailableBeds(const platform::Scope& s) const;

 private:
  // The answer of the visit's stored assessment with its visit, creator and
  // notes (each with its recorder and verifier).
  platform::Expected<InpatientAssessmentResponse> Load(const platform::Scope& s, const model::InpatientAssessment& rec,
                                                       model::Visit visit) const;

  std::shared_ptr<InpatientRepository> repo_;
  std::shared_ptr<visit::VisitRepository> visits_;
  std::shared_ptr<platform::db::Pool> pool_;
};

InpatientProgressNoteResponse ToInpatientProgressNoteResponse(const model::InpatientProgressNote& note);

}  // namespace area::inpatient
