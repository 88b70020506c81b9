#pragma once
// Referrals between health facilities: the row of referrals, the create
// request and the answer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::referral {

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kTypeGeneral = "umum";

// One row of referrals, its columns in table order.
struct Referral {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string direction;  // "in" or "out"
  std::optional<platform::Uuid> patient_id;
  std::optional<platform::Uuid> visit_id;
  std::optional<std::string> referral_number;
  platform::Date referral_date;
  std::string referral_type;  // "umum" or "bpjs"
  std::optional<std::string> from_facility_name;
  std::optional<std::string> from_facility_code;
  std::optional<std::string> to_facility_name;
  std::optional<std::string> to_facility_code;
  std::optional<std::string> diagnosis_code;
  std::optional<std::string> diagnosis_description;
  std::optional<std::string> reason;
  std::string status;
  std::optional<std::string> bpjs_referral_number;
  std::optional<std::string> bpjs_fkrtl_code;
  std::optional<std::string> bpjs_fkrtl_name;
  std::optional<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  std::optional<platform::Uuid> created_by;
  std::optional<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(Referral, (),
                      (id, puskesmas_id, direction, patient_id, visit_id, referral_number, referral_date, referral_type,
                       from_facility_name, from_facility_code, to_facility_name, to_facility_code, diagnosis_code,
                       diagnosis_description, reason, status, bpjs_referral_number, bpjs_fkrtl_code, bpjs_fkrtl_name,
                       notes, created_at, updated_at, created_by, updated_by))

struct CreateReferralRequest {
  std::string direction;
  kit::UuidText patient_id;  // absent or "": no patient
  kit::UuidText visit_id;    // absent or "": no visit
  std::optional<std::string> referral_number;
  kit::DateText referral_date;
  std::string referral_type;  // absent or "": "umum"
  std::optional<std::string> from_facility_name;
  std::optional<std::string> from_facility_code;
  std::optional<std::string> to_facility_name;
  std::optional<std::string> to_facility_code;
  std::optional<std::string> diagnosis_code;
  std::optional<std::string> diagnosis_description;
  std::optional<std::string> reason;
  std::optional<std::string> bpjs_referral_number;
  std::optional<std::string> bpjs_fkrtl_code;
  std::optional<std::string> bpjs_fkrtl_name;
  std::optional<std::string> notes;
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"direction", "required,oneof=in out"},
      {"patient_id", "omitempty,uuid"},
      {"visit_id", "omitempty,uuid"},
      {"referral_date", "required,date"},
      {"referral_type", "omitempty,oneof=bpjs umum"}};
};
BOOST_DESCRIBE_STRUCT(CreateReferralRequest, (),
                      (direction, patient_id, visit_id, referral_number, referral_date, referral_type,
                       from_facility_name, from_facility_code, to_facility_name, to_facility_code, diagnosis_code,
                       diagnosis_description, reason, bpjs_referral_number, bpjs_fkrtl_code, bpjs_fkrtl_name, notes))

// The answer: the codes of the facilities, the diagnosis description, the
// insurer fields, the notes and the bookkeeping columns stay unreturned.
struct ReferralResponse {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string direction;
  Opt<platform::Uuid> patient_id;
  Opt<platform::Uuid> visit_id;
  Opt<std::string> referral_number;
  platform::Date referral_date;
  std::string referral_type;
  Opt<std::string> from_facility_name;
  Opt<std::string> to_facility_name;
  Opt<std::string> diagnosis_code;
  Opt<std::string> reason;
  std::string status;
  platform::Time created_at;
  Opt<std::string> patient_name;  // no operation loads the patient: always left out
};
BOOST_DESCRIBE_STRUCT(ReferralResponse, (),
                      (id, puskesmas_id, direction, patient_id, visit_id, referral_number, referral_date, referral_type,
                       from_facility_name, to_facility_name, diagnosis_code, reason, status, created_at, patient_name))

ReferralResponse ToReferralResponse(const Referral& r);

// The list's filters as the query gives them (empty: no filter).
struct ListFilter {
  std::string direction;
  std::string status;
  std::optional<platform::Date> date_from;
  std::optional<platform::Date> date_to;
};

}  // namespace area::referral
