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

// The entries of the four lists, as a save sends them.
struct TbHouseholdContact {
  std::string name;
  std::string gender;
  int age = 0;
  std::string examination_date;
  std::string result;
};
BOOST_DESCRIBE_STRUCT(TbHouseholdContact, (), (name, gender, age, examination_date, result))

struct TbSputumTest {
  int month_number = 0;
  std::string test_date;
  std::string lab_reg_number;
  std::string result;
  double body_weight = 0;
};
BOOST_DESCRIBE_STRUCT(TbSputumTest, (), (month_number, test_date, lab_reg_number, result, body_weight))

struct TbAdherence {
  std::string date;
  std::string status;  // an entry without one is not stored
};
BOOST_DESCRIBE_STRUCT(TbAdherence, (), (date, status))

struct TbVisitCard {
  std::string visit_date;
  std::string registration_room;
  std::string treatment_stage;
  std::string medicine_amount;
  std::string next_visit_date;
};
BOOST_DESCRIBE_STRUCT(TbVisitCard, (),
                      (visit_date, registration_room, treatment_stage, medicine_amount, next_visit_date))

// The values of a record: every column is written, a field left out as the
// empty text or 0. In two parts, as the answer writes created_at between
// them.
struct TbFindings {
  std::string jenis_kasus;
  std::string tipe_pasien;
  std::string hasil_bta;
  std::string hasil_rontgen;
  std::string hasil_tcm;
  int skoring_anak = 0;
  std::string regimen_obat;
  std::string fase_pengobatan;
};
BOOST_DESCRIBE_STRUCT(TbFindings, (),
                      (jenis_kasus, tipe_pasien, hasil_bta, hasil_rontgen, hasil_tcm, skoring_anak, regimen_obat,
                       fase_pengobatan))
struct TbTreatment {
  std::string oat_guide;
  std::string oat_form;
  std::string medicine_source;
  int treatment_duration_months = 0;
  std::string treatment_start_month;
};
BOOST_DESCRIBE_STRUCT(TbTreatment, (),
                      (oat_guide, oat_form, medicine_source, treatment_duration_months, treatment_start_month))
struct TbValues : TbFindings, TbTreatment {};
BOOST_DESCRIBE_STRUCT(TbValues, (TbFindings, TbTreatment), ())

// The four lists of a record, as Of holds each entry.
template <template <class> class Of>
struct TbListsOf {
  Of<TbHouseholdContact> household_contacts;
  Of<TbSputumTest> sputum_tests;
  Of<TbAdherence> adherence;
  Of<TbVisitCard> visit_card;
  BOOST_DESCRIBE_CLASS(TbListsOf, (), (household_contacts, sputum_tests, adherence, visit_card), (), ())
};

// The new lists of a save; a list left out empties its rows.
template <class T>
using Sent = std::vector<T>;
using TbLists = TbListsOf<Sent>;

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

// A list entry as stored: its key, then what the save sent.
struct TbKey {
  platform::Uuid id;
};
BOOST_DESCRIBE_STRUCT(TbKey, (), (id))
template <class T>
struct Keyed : TbKey, T {
  BOOST_DESCRIBE_CLASS(Keyed, (TbKey, T), (), (), ())
};
// The stored lists of a record; a list without rows is null.
template <class T>
using Stored = platform::List<Keyed<T>>;

// A record with its lists. visit_id is the participant's visit (nil when
// it has none).
struct TbIds {
  platform::Uuid id;
  platform::Uuid participant_id;
  platform::Uuid visit_id;
};
BOOST_DESCRIBE_STRUCT(TbIds, (), (id, participant_id, visit_id))
struct TbCreated {
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(TbCreated, (), (created_at))
struct TbAssessmentResponse : TbIds, TbFindings, TbCreated, TbTreatment, TbListsOf<Stored> {};
BOOST_DESCRIBE_STRUCT(TbAssessmentResponse, (TbIds, TbFindings, TbCreated, TbTreatment, TbListsOf<Stored>), ())

}  // namespace area::tb
