/*
 * Declares the plain structs the portal's requests are read into and its answers are built from. A
 * BOOST_DESCRIBE_STRUCT line names the members that generic code can see, and a rules table pairs
 * request keys with their checks. Answers take most members from other areas' records through
 * views and add by hand what those records lack or hold in another form. The pieces nest: a
 * dashboard holds visits, a visit may hold a medical record, and that holds diagnoses,
 * prescriptions and laboratory orders. VisitListParams and Client are not described; they are
 * plain carriers for the query and the origin of a request.
 */
#pragma once
// Bodies and answers of the patient portal: the account flows (registration,
// login, refresh, password recovery and change), the patient's profile and
// the patient's own views (dashboard, visits, a visit with its medical
// record, a laboratory order's results, the activity log).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/clinic/face.hpp"
#include "area/emr/face.hpp"
#include "area/laboratory/face.hpp"
#include "area/patient/face.hpp"
#include "area/user/face.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::portal {

// For single members that may have no value. PortalLog uses it as well, so the same wrapper also
// receives columns read from the database.
template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;
// The list form of Opt. The dashboard's visit lists are plain vectors instead, so swapping one
// form for the other changes how an empty list is treated.
template <class T>
using OptList = platform::OmitEmpty<std::vector<T>>;

// ---------------------------------------------------------------- requests

struct RegisterRequest {
  // Text rather than a number, so a leading zero survives; the rules ask for a length of 16.
  std::string nik;
  std::string full_name;
  kit::DateText birth_date;
  std::string phone;
  // The one key in the rules below that may be left empty; a value that is sent must still pass
  // the email check.
  std::string email;
  std::string username;
  // The plain password. It goes no further than its hash: NewAccount carries only password_hash to
  // the repository.
  std::string password;
  // Accepted and not stored by the registration.
  PLATFORM_VIEW_MEMBERS(patient::PatientBody<std::string>,
                        (address, rt, rw, village_code, district_code, regency_code, province_code))

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"nik", "required,len=16,numeric"},     {"full_name", "required,min=3,max=255"},
      {"birth_date", "required,date"},        {"phone", "required,min=10,max=20"},
      {"email", "omitempty,email"},           {"username", "required,min=4,max=50,alphanum"},
      {"password", "required,min=8,max=100"},
  };
};
// Members that come from the view are listed by name like the struct's own. A member missing here
// is invisible to code that walks the description, even though it compiles.
BOOST_DESCRIBE_STRUCT(RegisterRequest, (),
                      (nik, full_name, birth_date, phone, email, username, password, address, rt, rw, village_code,
                       district_code, regency_code, province_code))

struct LoginRequest {
  std::string identifier;  // a username, a NIK or a phone number
  std::string password;
  std::optional<std::string> device_info;  // accepted, not used

  // No length bounds here: those belong to the requests that set a password (registration, reset
  // and change). A wrong length at login is just a wrong password.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"identifier", "required"},
      {"password", "required"},
  };
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (identifier, password, device_info))

// Checked by the route itself: an empty token is 400 "refresh_token is required".
struct RefreshRequest {
  // The plain token as it was issued; ExchangeRefreshToken digests it before looking it up.
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(RefreshRequest, (), (refresh_token))

struct ForgotPasswordRequest {
  std::string identifier;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"identifier", "required"}};
};
BOOST_DESCRIBE_STRUCT(ForgotPasswordRequest, (), (identifier))

struct ResetPasswordRequest {
  std::string token;  // the mailed code
  std::string new_password;

  // The form of the code is not checked beyond being present. A mistyped one matches no stored
  // digest, and ResetPassword then answers with an empty patient.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"token", "required"},
      {"new_password", "required,min=8,max=100"},
  };
};
BOOST_DESCRIBE_STRUCT(ResetPasswordRequest, (), (token, new_password))

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;

  // Only the new password is held to 8 to 100 characters, so a current one set under other bounds
  // can still be replaced.
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"current_password", "required"},
      {"new_password", "required,min=8,max=100"},
  };
};
BOOST_DESCRIBE_STRUCT(ChangePasswordRequest, (), (current_password, new_password))

// Every key optional; a key that is sent (not null) is checked, empty text
// included, and written, but the village and region codes: accepted and not
// stored.
struct UpdateProfileRequest {
  // The optional tells an absent key from empty text. UpdateProfile sets a column only where a
  // value is held: a request with rt as empty text overwrites the stored rt, while one without the
  // key keeps it.
  PLATFORM_VIEW_MEMBERS(patient::PatientBody<std::optional<std::string>>,
                        (full_name, phone, email, address, rt, rw, village_code, district_code, regency_code,
                         province_code))

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"full_name", "omitempty,min=3,max=255"},
      {"phone", "omitempty,min=10,max=20"},
      {"email", "omitempty,email"},
  };
};
BOOST_DESCRIBE_STRUCT(UpdateProfileRequest, (),
                      (full_name, phone, email, address, rt, rw, village_code, district_code, regency_code,
                       province_code))

// The query of the visit list; values that do not read are ignored.
struct VisitListParams {
  // All six values stay raw text, which lets a malformed one be dropped later instead of failing
  // the whole request.
  std::string date_from;  // YYYY-MM-DD
  std::string date_to;
  std::string poli_id;
  std::string status;
  std::string sort_by;
  std::string sort_order;
};

// Where a request came from, for the activity log and the issued tokens.
struct Client {
  // With the port included, two requests from one machine can differ here; cut the port off before
  // comparing or grouping by address.
  std::string ip_address;  // the connection's address and port
  std::string user_agent;
};

// ---------------------------------------------------------------- answers
// The answers name the members of the records they show (the patient, the
// visit, the medical record and what hangs on it).

struct PatientProfile {
  // The view names its members one by one, which keeps the patient's password_hash (filled by the
  // repository's ReadAccount) out of the answer. It is split in two so that birth_date and age
  // keep their place in the order described below.
  PLATFORM_VIEW_MEMBERS(patient::Patient, (id, medical_record_number, nik, full_name))
  Opt<platform::Time> birth_date;
  Opt<int> age;
  PLATFORM_VIEW_MEMBERS(patient::Patient, (gender, blood_type, phone, email, address, rt, rw, insurance_type,
                                           insurance_number, email_verified, phone_verified, last_login_at))
};
BOOST_DESCRIBE_STRUCT(PatientProfile, (),
                      (id, medical_record_number, nik, full_name, birth_date, age, gender, blood_type, phone, email,
                       address, rt, rw, insurance_type, insurance_number, email_verified, phone_verified,
                       last_login_at))

struct PatientAuthResponse {
  std::string access_token;
  // The plain token. The database keeps only its digest, so it cannot be read back from there to
  // be shown again.
  std::string refresh_token;
  std::string token_type = "Bearer";
  int64_t expires_in = 0;  // seconds
  PatientProfile patient;
};
BOOST_DESCRIBE_STRUCT(PatientAuthResponse, (), (access_token, refresh_token, token_type, expires_in, patient))

PLATFORM_VIEW(PoliInfo, clinic::Poli, (id, code, name))
PLATFORM_VIEW(DoctorInfo, user::User, (id, full_name))

PLATFORM_VIEW(VitalSignsInfo, emr::VitalSign,
              (temperature, blood_pressure_systolic, blood_pressure_diastolic, pulse, respiratory_rate,
               oxygen_saturation, height, weight, bmi, recorded_at))
PLATFORM_VIEW(DiagnosisInfo, emr::Diagnosis, (id, icd10_code, diagnosis_type, description))
PLATFORM_VIEW(PrescriptionItemInfo, emr::PrescriptionItem,
              (medicine_name, medicine_strength, dosage, frequency_text, route_text, quantity, unit_text, duration_days,
               instruction))

struct PrescriptionInfo {
  // The items sit between two views of the same record so that created_at stays last, matching the
  // description.
  PLATFORM_VIEW_MEMBERS(emr::Prescription, (id, prescription_number, status))
  OptList<PrescriptionItemInfo> items;
  PLATFORM_VIEW_MEMBERS(emr::Prescription, (created_at))
};
BOOST_DESCRIBE_STRUCT(PrescriptionInfo, (), (id, prescription_number, status, items, created_at))

struct LabOrderInfo {
  // Carries a count in place of the tests; the results themselves are in PatientLabResultResponse,
  // which shares the order's id.
  PLATFORM_VIEW_MEMBERS(laboratory::LabOrder, (id, order_number, order_date, status))
  int64_t test_count = 0;  // the order's tests
};
BOOST_DESCRIBE_STRUCT(LabOrderInfo, (), (id, order_number, order_date, status, test_count))

struct PatientMedicalRecordInfo {
  PLATFORM_VIEW_MEMBERS(emr::MedicalRecord, (id, subjective, objective, assessment, plan, status))
  Opt<VitalSignsInfo> vital_signs;
  OptList<DiagnosisInfo> diagnoses;
  OptList<PrescriptionInfo> prescriptions;
  OptList<LabOrderInfo> lab_orders;
  PLATFORM_VIEW_MEMBERS(emr::MedicalRecord, (created_at))
};
BOOST_DESCRIBE_STRUCT(PatientMedicalRecordInfo, (),
                      (id, subjective, objective, assessment, plan, status, vital_signs, diagnoses, prescriptions,
                       lab_orders, created_at))

struct PatientVisitResponse {
  // The view is cut into three parts so that visit_date, poli and doctor can stand among the
  // visit's own members in the described order.
  PLATFORM_VIEW_MEMBERS(visit::Visit, (id, visit_number))
  platform::Time visit_date;
  PLATFORM_VIEW_MEMBERS(visit::Visit, (visit_type, visit_status))
  Opt<PoliInfo> poli;
  Opt<DoctorInfo> doctor;
  PLATFORM_VIEW_MEMBERS(visit::Visit, (chief_complaint, queue_number, completed_at))
  Opt<PatientMedicalRecordInfo> medical_record;
};
BOOST_DESCRIBE_STRUCT(PatientVisitResponse, (),
                      (id, visit_number, visit_date, visit_type, visit_status, poli, doctor, chief_complaint,
                       queue_number, completed_at, medical_record))

struct PatientDashboardResponse {
  PatientProfile patient;
  std::vector<PatientVisitResponse> upcoming_visits;
  std::vector<PatientVisitResponse> recent_visits;
  int64_t total_visits = 0;
  int64_t pending_lab_results = 0;
};
BOOST_DESCRIBE_STRUCT(PatientDashboardResponse, (),
                      (patient, upcoming_visits, recent_visits, total_visits, pending_lab_results))

struct LabResultItem {
  std::string test_name;
  std::string result_value;
  std::string result_unit;
  std::string reference_line;
  // False is also the starting value, so on its own it does not say that a result was judged
  // normal; read it together with status.
  bool is_abnormal = false;
  Opt<std::string> note;
  std::string status;  // the result's status; values are shown only once it is verified
};
BOOST_DESCRIBE_STRUCT(LabResultItem, (),
                      (test_name, result_value, result_unit, reference_line, is_abnormal, note, status))

struct PatientLabResultResponse {
  PLATFORM_VIEW_MEMBERS(laboratory::LabOrder, (id, order_number, order_date))
  std::string poli_name;
  std::string doctor_name;
  PLATFORM_VIEW_MEMBERS(laboratory::LabOrder, (status))
  OptList<LabResultItem> results;
  PLATFORM_VIEW_MEMBERS(laboratory::LabOrder, (notes))
  Opt<platform::Time> validated_at;
  Opt<std::string> validated_by;
};
BOOST_DESCRIBE_STRUCT(PatientLabResultResponse, (),
                      (id, order_number, order_date, poli_name, doctor_name, status, results, notes, validated_at,
                       validated_by))

// One row of patient_portal_logs.
struct PortalLog {
  platform::Uuid id;
  platform::Uuid patient_id;
  std::string action;
  Opt<std::string> resource_type;
  Opt<platform::Uuid> resource_id;
  Opt<std::string> ip_address;
  Opt<std::string> user_agent;
  platform::Time created_at;
};
// GetActivities selects these eight columns by the same names and in the same order to fill this
// struct, so change the two together.
BOOST_DESCRIBE_STRUCT(PortalLog, (),
                      (id, patient_id, action, resource_type, resource_id, ip_address, user_agent, created_at))

struct PatientActivityResponse {
  // Split around resource_type, which is plain text here but optional in PortalLog, and
  // description, which has no counterpart in the log row and must be supplied when the answer is
  // built.
  PLATFORM_VIEW_MEMBERS(PortalLog, (id, action))
  std::string resource_type;  // empty text when the entry has none
  PLATFORM_VIEW_MEMBERS(PortalLog, (resource_id))
  std::string description;
  PLATFORM_VIEW_MEMBERS(PortalLog, (ip_address, user_agent, created_at))
};
BOOST_DESCRIBE_STRUCT(PatientActivityResponse, (),
                      (id, action, resource_type, resource_id, description, ip_address, user_agent, created_at))

}  // namespace area::portal
