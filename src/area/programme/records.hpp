#pragma once
// Bodies and answers of the special programmes: the programme types, the
// activities a health centre holds and the patients who took part.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::programme {

template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;

// Body of an activity's creation; keys other than these are ignored.
struct CreateActivityBody {
  std::string program_type_code;
  std::string activity_date;  // YYYY-MM-DD
  std::optional<std::string> location;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(CreateActivityBody, (), (program_type_code, activity_date, location, notes))

// Body of a participant's addition.
struct AddParticipantBody {
  std::string patient_id;
  std::optional<std::string> visit_id;
  std::string status;  // "hadir" when empty
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(AddParticipantBody, (), (patient_id, visit_id, status, notes))

// What the activity list filters by; an empty type or an absent day adds no
// condition.
struct ActivityFilter {
  std::string program_type;
  std::optional<platform::Date> date_from;
  std::optional<platform::Date> date_to;
};

struct ProgramTypeResponse {
  std::string code;
  std::string name;
  Opt<std::string> description;
  int sort_order = 0;
};
BOOST_DESCRIBE_STRUCT(ProgramTypeResponse, (), (code, name, description, sort_order))

// An activity a health centre holds (program_khusus_activities), as its
// detail answers it.
struct Activity {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string program_type_code;
  platform::Date activity_date;
  Opt<std::string> location;
  Opt<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(Activity, (), (id, puskesmas_id, program_type_code, activity_date, location, notes))
using ActivityDetailResponse = Activity;

// One activity of the list: the activity but its centre, and the count of
// its participants.
PLATFORM_VIEW(ActivityListed, Activity, (id, program_type_code, activity_date, location, notes))
struct ActivityResponse : ActivityListed {
  int64_t participant_count = 0;
};
BOOST_DESCRIBE_STRUCT(ActivityResponse, (ActivityListed), (participant_count))

struct ParticipantResponse {
  platform::Uuid id;
  platform::Uuid patient_id;
  std::string full_name;
  std::string mrn;
  std::string status;
  Opt<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(ParticipantResponse, (), (id, patient_id, full_name, mrn, status, notes))

// The participation recorded for a visit.
PLATFORM_VIEW(ParticipantByVisitResponse, ParticipantResponse, (id, patient_id))

// The identifier of a new row.
struct IdResponse {
  platform::Uuid id;
};
BOOST_DESCRIBE_STRUCT(IdResponse, (), (id))

// A new participant, as the service hands it to the repository.
struct NewParticipant {
  platform::Uuid activity_id;
  platform::Uuid patient_id;
  std::optional<platform::Uuid> visit_id;
  std::string status;
  std::string notes;
  std::optional<platform::Uuid> created_by;
};

}  // namespace area::programme
