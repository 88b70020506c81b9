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
#include "platform/view.hpp"

namespace area::referral {

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kTypeGeneral = "umum";

// One row of referrals, its columns in table order.
struct Referral {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string direction;  // "in" or "out"
  Opt<platform::Uuid> patient_id;
  Opt<platform::Uuid> visit_id;
  Opt<std::string> referral_number;
  platform::Date referral_date;
  std::string referral_type;  // "umum" or "bpjs"
  Opt<std::string> from_facility_name;
  Opt<std::string> from_facility_code;
  Opt<std::string> to_facility_name;
  Opt<std::string> to_facility_code;
  Opt<std::string> diagnosis_code;
  Opt<std::string> diagnosis_description;
  Opt<std::string> reason;
  std::string status;
  Opt<std::string> bpjs_referral_number;
  Opt<std::string> bpjs_fkrtl_code;
  Opt<std::string> bpjs_fkrtl_name;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(Referral, (),
                      (id, puskesmas_id, direction, patient_id, visit_id, referral_number, referral_date, referral_type,
                       from_facility_name, from_facility_code, to_facility_name, to_facility_code, diagnosis_code,
                       diagnosis_description, reason, status, bpjs_referral_number, bpjs_fkrtl_code, bpjs_fkrtl_name,
                       notes, created_at, updated_at, created_by, updated_by))

// The members of a new referral that its body gives as they are stored.
PLATFORM_VIEW(ReferralFields, Referral,
              (direction, referral_number, from_facility_name, from_facility_code, to_facility_name, to_facility_code,
               diagnosis_code, diagnosis_description, reason, bpjs_referral_number, bpjs_fkrtl_code, bpjs_fkrtl_name,
               notes))

// The body of a new referral: the fields above, and the identifiers and the
// date as the texts sent. The members with rules keep the order in which
// their failures are listed.
struct CreateReferralRequest : ReferralFields {
  kit::UuidText patient_id;  // absent or "": no patient
  kit::UuidText visit_id;    // absent or "": no visit
  kit::DateText referral_date;
  PLATFORM_VIEW_MEMBERS(Referral, (referral_type))  // absent or "": "umum"
  // The number is kept in a VARCHAR(100).
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"direction", "required,oneof=in out"}, {"referral_number", "omitempty,max=100"},
      {"patient_id", "omitempty,uuid"},       {"visit_id", "omitempty,uuid"},
      {"referral_date", "required,date"},     {"referral_type", "omitempty,oneof=bpjs umum"}};
};
BOOST_DESCRIBE_STRUCT(CreateReferralRequest, (ReferralFields), (patient_id, visit_id, referral_date, referral_type))

// The answer: the codes of the facilities, the diagnosis description, the
// insurer fields, the notes and the bookkeeping columns stay unreturned.
PLATFORM_VIEW(ReferralSummary, Referral,
              (id, puskesmas_id, direction, patient_id, visit_id, referral_number, referral_date, referral_type,
               from_facility_name, to_facility_name, diagnosis_code, reason, status, created_at))
struct ReferralResponse : ReferralSummary {
  Referral::Opt<std::string> patient_name;  // no operation loads the patient: always left out
};
BOOST_DESCRIBE_STRUCT(ReferralResponse, (ReferralSummary), (patient_name))

// The list's filters as the query gives them (empty: no filter).
struct ListFilter {
  std::string direction;
  std::string status;
  std::optional<platform::Date> date_from;
  std::optional<platform::Date> date_to;
};

}  // namespace area::referral
