#pragma once
// The inpatient assessments, their progress notes and the bed register in
// PostgreSQL, kept to the scope's centre (an assessment through its visit).
#include <memory>
#include <optional>
#include <vector>

#include "area/inpatient/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::inpatient {

class InpatientRepository {
 public:
  explicit InpatientRepository(std::shared_ptr<platform::db::Pool> pool);

  // Saves the visit's assessment and places the visit in its bed, in one
  // transaction. The first save creates the row (admission now, condition
  // "stable", created by the actor); a later one replaces the seven texts
  // (updated by the actor). The bed of the centre's register named by the
  // record's ward and bed is claimed when it is free or already the visit's;
  // one held by another visit fails the whole save with 409 "Bed is not
  // available". A change of bed releases the bed the visit held. A ward and
  // bed the register does not have changes no bed. The visit is checked, and
  // its patient held, in the transaction first (visit::HoldVisit): none, with
  // nothing stored, when the centre has no such visit of a living patient.
  // Gives the stored row, and the visit in visit.
  platform::Expected<std::optional<InpatientAssessment>> SaveAssessment(const platform::Actor& a,
                                                                        const InpatientAssessment& rec,
                                                                        visit::Visit& visit) const;
  platform::Expected<std::optional<InpatientAssessment>> FindAssessmentByVisitID(const platform::Scope& s,
                                                                                 const platform::Uuid& visit_id) const;
  // The assessment's notes, newest first.
  platform::Expected<std::vector<InpatientProgressNote>> ListProgressNotes(const platform::Scope& s,
                                                                           const platform::Uuid& assessment_id) const;
  // Adds the note, recorded now by the actor, to an assessment of a visit of
  // the actor's centre, holding the visit's patient (visit::HoldVisit); none
  // when there is no such assessment or its patient is deleted.
  platform::Expected<std::optional<InpatientProgressNote>> CreateProgressNote(const platform::Actor& a,
                                                                              const InpatientProgressNote& note) const;
  // The centre's beds (all, or the available ones) by ward, then bed number.
  platform::Expected<std::vector<Bed>> FindBeds(const platform::Scope& s, bool available_only) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::inpatient
