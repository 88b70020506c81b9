#pragma once
// A patient of a health centre: one row of patients.
#include <optional>
#include <string>

#include "area/puskesmas/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::patient {

// Insurance types of the register.
inline constexpr const char* InsuranceBPJS = "bpjs";
inline constexpr const char* InsurancePrivate = "private";
inline constexpr const char* InsuranceCorporate = "corporate";
inline constexpr const char* InsuranceNone = "none";

struct Patient {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string medical_record_number;
  Opt<std::string> bpjs_number;
  Opt<std::string> bpjs_fktp_code;
  Opt<std::string> bpjs_fktp_name;
  Opt<std::string> nik;
  std::string full_name;
  Opt<std::string> birth_place;
  Opt<platform::DayTime> birth_date;
  Opt<std::string> gender;
  Opt<std::string> blood_type;
  Opt<std::string> rhesus;
  Opt<std::string> phone;
  Opt<std::string> phone_alt;
  Opt<std::string> email;
  Opt<std::string> address;
  Opt<std::string> rt;
  Opt<std::string> rw;
  Opt<std::string> village_code;
  Opt<std::string> district_code;
  Opt<std::string> regency_code;
  Opt<std::string> province_code;
  Opt<std::string> postal_code;
  Opt<std::string> emergency_contact_name;
  Opt<std::string> emergency_contact_phone;
  Opt<std::string> emergency_contact_relation;
  Opt<std::string> marital_status;
  Opt<std::string> education_level;
  Opt<std::string> employment_status;
  Opt<std::string> religion;
  Opt<std::string> ethnicity;
  std::string insurance_type;
  Opt<std::string> insurance_number;
  Opt<std::string> insurance_name;
  Opt<std::string> mother_name;
  Opt<std::string> father_name;
  Opt<std::string> spouse_name;
  // The patient portal's account.
  Opt<std::string> username;
  bool email_verified = false;
  bool phone_verified = false;
  bool portal_enabled = false;
  Opt<platform::Time> last_login_at;
  bool is_active = false;
  bool is_deceased = false;
  Opt<platform::Time> deceased_at;
  Opt<platform::Time> deleted_at;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
  // The owning health centre; loaded by no reader of the register.
  Opt<puskesmas::Puskesmas> puskesmas;

  // The portal password hash. Not a described member, so it never reaches
  // JSON and a generic scan leaves it alone: FindPatient of the patient
  // repository fills it from its column.
  std::optional<std::string> password_hash;

  // Age in whole years on the given day: the year difference, one less when
  // the day of the year of `today` is smaller than that of the birth date.
  // None without a birth date; negative for a birth date after `today`.
  [[nodiscard]] std::optional<int> Age(const platform::Date& today) const {
    if (!birth_date.value) return std::nullopt;
    const platform::Time& b = *birth_date.value;
    platform::Date born = platform::DayOf(b);
    int age = today.year - born.year;
    if (DayOfYear(today) < DayOfYear(born)) --age;
    return age;
  }
  // Age on the server's local today.
  [[nodiscard]] std::optional<int> Age() const { return Age(platform::Date::Today()); }

  [[nodiscard]] static int DayOfYear(const platform::Date& d) {
    return static_cast<int>(d.DaysFromEpoch() - platform::DaysFromCivil(d.year, 1, 1)) + 1;
  }
};
BOOST_DESCRIBE_STRUCT(Patient, (),
                      (id, puskesmas_id, medical_record_number, bpjs_number, bpjs_fktp_code, bpjs_fktp_name, nik,
                       full_name, birth_place, birth_date, gender, blood_type, rhesus, phone, phone_alt, email, address,
                       rt, rw, village_code, district_code, regency_code, province_code, postal_code,
                       emergency_contact_name, emergency_contact_phone, emergency_contact_relation, marital_status,
                       education_level, employment_status, religion, ethnicity, insurance_type, insurance_number,
                       insurance_name, mother_name, father_name, spouse_name, username, email_verified, phone_verified,
                       portal_enabled, last_login_at, is_active, is_deceased, deceased_at, deleted_at, created_at,
                       updated_at, created_by, updated_by, puskesmas))
PLATFORM_LEFT_OUT(Patient, password_hash)  // never answered; read by FindPatient alone

}  // namespace area::patient
