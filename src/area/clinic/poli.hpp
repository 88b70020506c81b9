#pragma once
// A clinic (poli) of a health centre: one row of polis.
#include <optional>
#include <string>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::clinic {

// Opening hours of a clinic on one day of the week.
struct PoliSchedule {
  platform::Uuid id;
  platform::Uuid poli_id;
  int day_of_week = 0;
  std::string start_time;
  std::string end_time;
  bool is_active = false;
};
BOOST_DESCRIBE_STRUCT(PoliSchedule, (), (id, poli_id, day_of_week, start_time, end_time, is_active))

// A doctor's hours at a clinic on one day of the week.
struct PoliDoctor {
  platform::Uuid id;
  platform::Uuid poli_id;
  platform::Uuid doctor_id;
  int day_of_week = 0;
  std::string start_time;
  std::string end_time;
  bool is_active = false;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(PoliDoctor, (),
                      (id, poli_id, doctor_id, day_of_week, start_time, end_time, is_active, created_at))

struct Poli {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::OmitEmpty<std::optional<std::string>> room_number;
  platform::OmitEmpty<std::optional<int>> floor;  // a present 0 is shown
  int daily_quota = 0;
  int avg_service_time = 0;  // minutes per patient
  platform::OmitEmpty<std::optional<std::string>> bpjs_poli_code;
  bool is_active = false;
  int sort_order = 0;
  platform::Time created_at;
  platform::Time updated_at;
  // Not read from polis; left out of answers while empty.
  platform::OmitEmpty<std::vector<PoliSchedule>> schedules;
  platform::OmitEmpty<std::vector<PoliDoctor>> doctors;
};
BOOST_DESCRIBE_STRUCT(Poli, (),
                      (id, puskesmas_id, code, name, description, room_number, floor, daily_quota, avg_service_time,
                       bpjs_poli_code, is_active, sort_order, created_at, updated_at, schedules, doctors))

}  // namespace area::clinic
