#pragma once
// The staff dashboard's figures of one health centre.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/describe.hpp"

namespace area::dashboard {

struct PoliCount {
  std::string poli_name;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(PoliCount, (), (poli_name, count))

struct DiagnosisCount {
  std::string icd10_code;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(DiagnosisCount, (), (icd10_code, count))

struct DateCount {
  std::string date;  // YYYY-MM-DD
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(DateCount, (), (date, count))

struct DashboardStatistics {
  std::vector<PoliCount> visits_by_poli;      // visits since the first of the month, at most 10 clinic names
  std::vector<DiagnosisCount> top_diagnoses;  // diagnoses on those visits, at most 10 codes
  std::vector<DateCount> patient_trend;       // visits per date from seven days before today on
};
BOOST_DESCRIBE_STRUCT(DashboardStatistics, (), (visits_by_poli, top_diagnoses, patient_trend))

struct DashboardStats {
  int64_t total_patients = 0;      // living patients
  int64_t total_visits_today = 0;  // visits dated today
  int64_t total_visits_month = 0;  // visits dated on or after the first of the month
  int64_t pending_queue = 0;       // visits dated today still "waiting"
  DashboardStatistics statistics;
};
BOOST_DESCRIBE_STRUCT(DashboardStats, (),
                      (total_patients, total_visits_today, total_visits_month, pending_queue, statistics))

}  // namespace area::dashboard
