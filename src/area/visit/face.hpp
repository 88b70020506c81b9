#pragma once
// What other areas may use of the visits: the visit's record, its answer
// (the form other answers embed) and the reads of the centre's visits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/visit/model.hpp"
#include "platform/describe.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::visit {

// Filters of the visit list, read from the query; a nil UUID, an absent
// date or an empty text adds no condition.
struct ListFilter {
  platform::Uuid patient_id;
  platform::Uuid poli_id;
  std::optional<platform::Date> visit_date;
  std::string status;
  std::optional<platform::Date> date_from;
  std::optional<platform::Date> date_to;
  std::string sort_by;     // visit_date, visit_number, visit_status or created_at; else created_at
  std::string sort_order;  // ASC in any case sorts ascending; else descending
};

// The clinic as the visit and queue replies show it.
PLATFORM_VIEW(PoliResponse, clinic::Poli, (id, code, name, room_number))

struct VisitResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  PLATFORM_VIEW_MEMBERS(Visit, (id, puskesmas_id, patient_id, poli_id, visit_number))
  platform::Time visit_date;
  PLATFORM_VIEW_MEMBERS(Visit, (visit_type, visit_status, queue_number, chief_complaint, payment_status, total_amount,
                                paid_amount, created_at, completed_at))
  Opt<patient::PatientResponse> patient;
  Opt<PoliResponse> poli;
  PLATFORM_VIEW_MEMBERS(Visit, (igd_assessment, inpatient_assessment))
};
BOOST_DESCRIBE_STRUCT(VisitResponse, (),
                      (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_type, visit_status,
                       queue_number, chief_complaint, payment_status, total_amount, paid_amount, created_at,
                       completed_at, patient, poli, igd_assessment, inpatient_assessment))

// The visit's answer: its patient with the age on the server's local today.
VisitResponse ToVisitResponse(const Visit& v);

// The reads of the centre's visits that other areas make. A visit is seen
// with its patient and clinic: one whose patient is soft-deleted or whose
// clinic is gone is not found.
class Visits {
 public:
  virtual ~Visits() = default;

  // A page of visits with patient and clinic, and the count of all that
  // match (the count joins nothing, so it also counts visits of deleted
  // patients, which the page leaves out).
  virtual platform::Expected<std::pair<std::vector<Visit>, int64_t>> ListVisits(const platform::Scope& s,
                                                                                const ListFilter& filter, int64_t limit,
                                                                                int64_t offset) const = 0;
  // The visit with every column, its patient, clinic and final diagnosis.
  virtual platform::Expected<std::optional<Visit>> FindVisit(const platform::Scope& s,
                                                             const platform::Uuid& id) const = 0;
};

// The reads on the pool.
std::shared_ptr<Visits> NewVisits(std::shared_ptr<platform::db::Pool> pool);

// What a write under a visit holds of it until its transaction ends.
enum class VisitHold {
  kPatient,  // the living patient alone (a share lock): such writers never wait for each other
  kVisit,    // the visit's row as well (FOR UPDATE), for a write that rewrites the visit (its bill's totals)
};

// The visit a write is made under, as FindVisit reads it (with its patient,
// clinic and final diagnosis), read on the write's transaction q before its
// first change: none when the centre has no such visit or its patient is
// deleted. The patient stays held by a share lock until q ends, so that a
// simultaneous deletion of the patient (which takes the row's exclusive lock)
// either waits for this write to commit or has committed before it, and the
// write then stores nothing. Writers under the patient's visits share the
// lock and do not wait for each other. Every area checks the visit of a write
// here, and reads the write's answer back on the same transaction.
platform::Expected<std::optional<Visit>> HoldVisit(const platform::db::Querier& q, const platform::Scope& s,
                                                   const platform::Uuid& id, VisitHold hold = VisitHold::kPatient);

// A staff member a write names (a visit's or a record's doctor, a
// certificate's assistant) must be one of the caller's centre, read on the
// write's transaction q (or the pool): 404 "<what> not found" when the
// centre has no such member (another centre's answers as an unknown one). A
// failed read goes back with its line ("Failed to get doctor",
// platform::InternalLater), for the caller to log once.
platform::Expected<void> CheckStaff(const platform::db::Querier& q, const platform::Scope& s, const platform::Uuid& id,
                                    std::string_view what);
// The doctor a write names, as CheckStaff checks it ("Doctor"); none passes.
platform::Expected<void> CheckDoctor(const platform::db::Querier& q, const platform::Scope& s,
                                     const std::optional<platform::Uuid>& id);

}  // namespace area::visit
