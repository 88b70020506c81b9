#pragma once
// The tuberculosis register: a TB record of a special-programme participant
// with its four lists (household contacts, sputum tests, adherence, visit
// card), each replaced whole on every save. Texts are stored as sent, the
// date texts of the lists too.
#include <string>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::tb {

// ---------------------------------------------------------------- requests

struct TbHouseholdContactRequest {
  std::string name;
  std::string gender;
  int age = 0;
  std::string examination_date;
  std::string result;
};
BOOST_DESCRIBE_STRUCT(TbHouseholdContactRequest, (), (name, gender, age, examination_date, result))

struct TbSputumTestRequest {
  int month_number = 0;
  std::string test_date;
  std::string lab_reg_number;
  std::string result;
  double body_weight = 0;
};
BOOST_DESCRIBE_STRUCT(TbSputumTestRequest, (), (month_number, test_date, lab_reg_number, result, body_weight))

struct TbAdherenceRequest {
  std::string date;
  std::string status;  // an entry without one is not stored
};
BOOST_DESCRIBE_STRUCT(TbAdherenceRequest, (), (date, status))

struct TbVisitCardRequest {
  std::string visit_date;
  std::string registration_room;
  std::string treatment_stage;
  std::string medicine_amount;
  std::string next_visit_date;
};
BOOST_DESCRIBE_STRUCT(TbVisitCardRequest, (),
                      (visit_date, registration_room, treatment_stage, medicine_amount, next_visit_date))

// The values of a record: every column is written, a field left out as the
// empty text or 0.
struct TbValues {
  std::string jenis_kasus;
  std::string tipe_pasien;
  std::string hasil_bta;
  std::string hasil_rontgen;
  std::string hasil_tcm;
  int skoring_anak = 0;
  std::string regimen_obat;
  std::string fase_pengobatan;
  std::string oat_guide;
  std::string oat_form;
  std::string medicine_source;
  int treatment_duration_months = 0;
  std::string treatment_start_month;
};
BOOST_DESCRIBE_STRUCT(TbValues, (),
                      (jenis_kasus, tipe_pasien, hasil_bta, hasil_rontgen, hasil_tcm, skoring_anak, regimen_obat,
                       fase_pengobatan, oat_guide, oat_form, medicine_source, treatment_duration_months,
                       treatment_start_month))

// The new lists of a save; a list left out empties its rows.
struct TbLists {
  std::vector<TbHouseholdContactRequest> household_contacts;
  std::vector<TbSputumTestRequest> sputum_tests;
  std::vector<TbAdherenceRequest> adherence;
  std::vector<TbVisitCardRequest> visit_card;
};
BOOST_DESCRIBE_STRUCT(TbLists, (), (household_contacts, sputum_tests, adherence, visit_card))

struct UpdateTbAssessmentRequest : TbValues, TbLists {};
BOOST_DESCRIBE_STRUCT(UpdateTbAssessmentRequest, (TbValues, TbLists), ())

// The record's visit is its participant's: visit_id is read (a text that is
// no UUID fails decoding) and only checked against the caller's centre.
struct CreateTbAssessmentRequest : UpdateTbAssessmentRequest {
  platform::Uuid visit_id;
  platform::Uuid participant_id;
};
BOOST_DESCRIBE_STRUCT(CreateTbAssessmentRequest, (UpdateTbAssessmentRequest), (visit_id, participant_id))

// ---------------------------------------------------------------- answers

struct TbHouseholdContactResponse {
  platform::Uuid id;
  std::string name;
  std::string gender;
  int age = 0;
  std::string examination_date;
  std::string result;
};
BOOST_DESCRIBE_STRUCT(TbHouseholdContactResponse, (), (id, name, gender, age, examination_date, result))

struct TbSputumTestResponse {
  platform::Uuid id;
  int month_number = 0;
  std::string test_date;
  std::string lab_reg_number;
  std::string result;
  double body_weight = 0;
};
BOOST_DESCRIBE_STRUCT(TbSputumTestResponse, (), (id, month_number, test_date, lab_reg_number, result, body_weight))

struct TbAdherenceResponse {
  platform::Uuid id;
  std::string date;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(TbAdherenceResponse, (), (id, date, status))

struct TbVisitCardResponse {
  platform::Uuid id;
  std::string visit_date;
  std::string registration_room;
  std::string treatment_stage;
  std::string medicine_amount;
  std::string next_visit_date;
};
BOOST_DESCRIBE_STRUCT(TbVisitCardResponse, (),
                      (id, visit_date, registration_room, treatment_stage, medicine_amount, next_visit_date))

// A record with its lists; a list without rows is null. visit_id is the
// participant's visit (nil when it has none).
struct TbAssessmentResponse {
  platform::Uuid id;
  platform::Uuid participant_id;
  platform::Uuid visit_id;
  std::string jenis_kasus;
  std::string tipe_pasien;
  std::string hasil_bta;
  std::string hasil_rontgen;
  std::string hasil_tcm;
  int skoring_anak = 0;
  std::string regimen_obat;
  std::string fase_pengobatan;
  platform::Time created_at;
  std::string oat_guide;
  std::string oat_form;
  std::string medicine_source;
  int treatment_duration_months = 0;
  std::string treatment_start_month;
  platform::List<TbHouseholdContactResponse> household_contacts;
  platform::List<TbSputumTestResponse> sputum_tests;
  platform::List<TbAdherenceResponse> adherence;
  platform::List<TbVisitCardResponse> visit_card;
};
BOOST_DESCRIBE_STRUCT(TbAssessmentResponse, (),
                      (id, participant_id, visit_id, jenis_kasus, tipe_pasien, hasil_bta, hasil_rontgen, hasil_tcm,
                       skoring_anak, regimen_obat, fase_pengobatan, created_at, oat_guide, oat_form, medicine_source,
                       treatment_duration_months, treatment_start_month, household_contacts, sputum_tests, adherence,
                       visit_card))

}  // namespace area::tb
