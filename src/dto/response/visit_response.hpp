/*
 * Defines the replies for visits and queue rows, nested by value: a queue row holds a visit, which
 * holds a patient and a clinic. Because std::optional needs a complete type, PoliResponse must
 * stay above VisitResponse, and VisitResponse above VisitQueueResponse.
 */
#pragma once
// Replies of the visits and of the daily queue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/response/patient_response.hpp"
#include "model/poli.hpp"
#include "model/visit.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

// The clinic as the visit and queue replies show it.
struct PoliResponse {
  platform::Uuid id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> room_number;
};
BOOST_DESCRIBE_STRUCT(PoliResponse, (), (id, code, name, room_number))

struct VisitResponse {
  // An unset optional drops its key, whereas a value that is present is written even when it is
  // zero.
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid patient_id;
  platform::Uuid poli_id;
  std::string visit_number;
  platform::Time visit_date;
  std::string visit_type;
  std::string visit_status;
  // Optional here, since a visit may have no queue number; a queue row always holds one.
  Opt<int> queue_number;
  Opt<std::string> chief_complaint;
  std::string payment_status;
  double total_amount = 0;
  double paid_amount = 0;
  platform::Time created_at;
  Opt<platform::Time> completed_at;
  // Both nested records depend on what was loaded with the visit. Their IDs above are plain
  // members, so clients can rely on those instead.
  Opt<PatientResponse> patient;
  Opt<PoliResponse> poli;
};
BOOST_DESCRIBE_STRUCT(VisitResponse, (),
                      (id, puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_type, visit_status,
                       queue_number, chief_complaint, payment_status, total_amount, paid_amount, created_at,
                       completed_at, patient, poli))

// A page of the visit list; the handler writes visits as data and the four
// numbers as meta.
struct VisitListResponse {
  // This struct has no describe list, so it is taken apart by hand and not serialized whole.
  std::vector<VisitResponse> visits;
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};

// One row of the daily queue.
struct VisitQueueResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid poli_id;
  int queue_number = 0;
  std::string queue_status;
  platform::Time registered_at;
  Opt<platform::Time> called_at;
  Opt<platform::Time> served_at;
  // Taken from the row's visit, so it is absent whenever the visit is absent or came without its
  // patient.
  Opt<PatientResponse> patient;
  // Carries its own patient and poli when those were loaded, which can repeat the ones beside it.
  Opt<VisitResponse> visit;
  Opt<PoliResponse> poli;
};
// Keep this list in step with the members; ToVisitQueueResponse filling a field is not enough to
// have it described.
BOOST_DESCRIBE_STRUCT(VisitQueueResponse, (),
                      (id, visit_id, poli_id, queue_number, queue_status, registered_at, called_at, served_at, patient,
                       visit, poli))

PoliResponse ToPoliResponse(const model::Poli& p);
VisitResponse ToVisitResponse(const model::Visit& v);
VisitQueueResponse ToVisitQueueResponse(const model::VisitQueue& q);

}  // namespace dto::response
