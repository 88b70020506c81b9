#pragma once
// The dental chart (odontogram) of a visit: its rows (chart, teeth, tooth
// conditions and restorations), the code tables of the FDI tooth numbering,
// surfaces, conditions, materials, restoration types and statuses with their
// display names, the request bodies and the answers with their converters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/kit/text.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::dental {

template <class T>
using Opt = platform::OmitEmpty<std::optional<T>>;

// ---------------------------------------------------------------- rows

struct ToothCondition {
  platform::Uuid id;
  platform::Uuid tooth_id;
  std::string surface;
  std::string condition_code;
  Opt<int> severity;
  Opt<std::string> diagnosis_code;
  Opt<std::string> treatment_code;
  Opt<std::string> notes;
  bool is_active = true;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(ToothCondition, (),
                      (id, tooth_id, surface, condition_code, severity, diagnosis_code, treatment_code, notes,
                       is_active, created_at, updated_at, created_by, updated_by))

struct ToothRestoration {
  platform::Uuid id;
  platform::Uuid tooth_id;
  std::string material_type;
  std::string restoration_type;
  Opt<std::vector<std::string>> surfaces;
  Opt<double> surface_area;
  Opt<std::string> billing_code;
  Opt<double> unit_cost;
  std::string status;
  Opt<platform::DayTime> installation_date;
  Opt<platform::DayTime> completion_date;
  Opt<platform::DayTime> warranty_expiry_date;
  Opt<int> quality_score;
  Opt<std::string> failure_reason;
  Opt<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(ToothRestoration, (),
                      (id, tooth_id, material_type, restoration_type, surfaces, surface_area, billing_code, unit_cost,
                       status, installation_date, completion_date, warranty_expiry_date, quality_score, failure_reason,
                       notes, created_at, updated_at, created_by, updated_by))

struct Tooth {
  platform::Uuid id;
  platform::Uuid odontogram_id;
  std::string tooth_number;
  bool is_deciduous = false;
  bool present = true;
  bool erupted = true;
  Opt<int> mobility;
  Opt<int> rotation_degrees;
  platform::Time created_at;
  platform::Time updated_at;

  // Filled by the chart read; not columns.
  std::vector<ToothCondition> conditions;
  std::vector<ToothRestoration> restorations;

  [[nodiscard]] bool IsPermanent() const { return !is_deciduous; }
  // 1 to 4, or 0 for a number that is not two characters long.
  [[nodiscard]] int GetQuadrant() const;
};
BOOST_DESCRIBE_STRUCT(Tooth, (),
                      (id, odontogram_id, tooth_number, is_deciduous, present, erupted, mobility, rotation_degrees,
                       created_at, updated_at))
PLATFORM_LEFT_OUT(Tooth, conditions, restorations)  // filled and answered by hand

// The columns of a chart, as its row and its answer carry them.
struct OdontogramColumns {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  platform::Uuid patient_id;
  platform::Uuid visit_id;
  Opt<platform::Uuid> doctor_id;
  platform::Time examination_date;
  Opt<std::string> occlusion_type;
  Opt<std::string> torus_palatinus;
  Opt<std::string> torus_mandibularis;
  Opt<std::string> palatum;
  bool diastema = false;
  Opt<std::string> diastema_note;
  bool gigi_anomali = false;
  Opt<std::string> gigi_anomali_note;
  Opt<std::string> gigi_lainlain;
  int index_dmf_d = 0;
  int index_dmf_m = 0;
  int index_dmf_f = 0;
  int jumlah_foto = 0;
  Opt<std::string> jenis_foto;
  int jumlah_rontgen = 0;
  Opt<std::string> jenis_rontgen;
  Opt<std::string> keterangan;
  Opt<std::string> status;
  platform::Time created_at;
  platform::Time updated_at;
  Opt<platform::Uuid> created_by;
  Opt<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(OdontogramColumns, (),
                      (id, puskesmas_id, patient_id, visit_id, doctor_id, examination_date, occlusion_type,
                       torus_palatinus, torus_mandibularis, palatum, diastema, diastema_note, gigi_anomali,
                       gigi_anomali_note, gigi_lainlain, index_dmf_d, index_dmf_m, index_dmf_f, jumlah_foto, jenis_foto,
                       jumlah_rontgen, jenis_rontgen, keterangan, status, created_at, updated_at, created_by,
                       updated_by))

// One chart with the values its read joins and counts.
struct Odontogram : OdontogramColumns {
  // Joined and counted by the chart read.
  platform::OmitEmpty<std::string> patient_name;
  platform::OmitEmpty<std::string> medical_record_number;
  platform::DayTime visit_date;
  Opt<std::string> doctor_name;
  platform::OmitEmpty<int> missing_teeth;
  platform::OmitEmpty<int> conditions_count;
  platform::OmitEmpty<int> restorations_count;

  std::vector<Tooth> teeth;  // filled by the chart read; not written
};
BOOST_DESCRIBE_STRUCT(Odontogram, (OdontogramColumns),
                      (patient_name, medical_record_number, visit_date, doctor_name, missing_teeth, conditions_count,
                       restorations_count))
PLATFORM_LEFT_OUT(Odontogram, teeth)  // filled and answered by hand

// ---------------------------------------------------------------- codes

// The 32 permanent numbers "11" … "48" and the 20 deciduous "51" … "85".
std::vector<std::string> GetAllPermanentTeeth();
std::vector<std::string> GetAllDeciduousTeeth();
// The English name of a tooth number, or "Unknown tooth".
std::string GetToothName(std::string_view number);

// Display names; a code outside its table is shown as itself.
std::string SurfaceName(std::string_view code);
std::string ConditionName(std::string_view code);
std::string MaterialName(std::string_view code);
std::string RestorationTypeName(std::string_view code);
std::string RestorationStatusName(std::string_view code);
// Whether the code is in its table (exact, case-sensitive).
bool IsSurface(std::string_view code);
bool IsCondition(std::string_view code);
bool IsMaterial(std::string_view code);
bool IsRestorationType(std::string_view code);
bool IsRestorationStatus(std::string_view code);

// ---------------------------------------------------------------- requests

// The chart's general data; absent members are written empty (false, 0).
PLATFORM_VIEW(UpdateOdontogramRequest, OdontogramColumns,
              (doctor_id, occlusion_type, torus_palatinus, torus_mandibularis, palatum, diastema, diastema_note,
               gigi_anomali, gigi_anomali_note, gigi_lainlain, index_dmf_d, index_dmf_m, index_dmf_f, jumlah_foto,
               jenis_foto, jumlah_rontgen, jenis_rontgen, keterangan, status))

// Absent members are written false or empty.
PLATFORM_VIEW(UpdateToothRequest, Tooth, (present, erupted, mobility, rotation_degrees))

// The body of a new condition and of a change. Its tooth_id is never used:
// the tooth is the path's, or the stored condition's. is_active, when
// absent, is true for a new condition and false for a change.
struct ToothConditionRequest {
  PLATFORM_VIEW_MEMBERS(ToothCondition,
                        (tooth_id, surface, condition_code, severity, diagnosis_code, treatment_code, notes))
  std::optional<bool> is_active;
};
BOOST_DESCRIBE_STRUCT(ToothConditionRequest, (),
                      (tooth_id, surface, condition_code, severity, diagnosis_code, treatment_code, notes, is_active))

// The body of a new restoration and of a change, tooth_id as above. A new
// restoration without a status is "planned" (a status "" is refused); the
// dates are texts, a text that is no date counting as absent.
struct ToothRestorationRequest {
  PLATFORM_VIEW_MEMBERS(ToothRestoration,
                        (tooth_id, material_type, restoration_type, surfaces, surface_area, billing_code, unit_cost))
  std::optional<std::string> status;
  std::optional<kit::DateText> installation_date;
  std::optional<kit::DateText> completion_date;
  std::optional<kit::DateText> warranty_expiry_date;
  PLATFORM_VIEW_MEMBERS(ToothRestoration, (quality_score, failure_reason, notes))
};
BOOST_DESCRIBE_STRUCT(ToothRestorationRequest, (),
                      (tooth_id, material_type, restoration_type, surfaces, surface_area, billing_code, unit_cost,
                       status, installation_date, completion_date, warranty_expiry_date, quality_score, failure_reason,
                       notes))

struct GenerateProcedureNumberRequest {
  std::optional<platform::Uuid> puskesmas_id;  // not used: the caller's centre is
  std::optional<std::string> procedure_type;
};
BOOST_DESCRIBE_STRUCT(GenerateProcedureNumberRequest, (), (puskesmas_id, procedure_type))

// ---------------------------------------------------------------- answers

// The row with the display names of its codes.
struct ToothConditionResponse {
  PLATFORM_VIEW_MEMBERS(ToothCondition, (id, tooth_id, surface))
  std::string surface_name;
  PLATFORM_VIEW_MEMBERS(ToothCondition, (condition_code))
  std::string condition_name;
  PLATFORM_VIEW_MEMBERS(ToothCondition, (severity, diagnosis_code, treatment_code, notes, is_active, created_at,
                                         updated_at, created_by, updated_by))
};
BOOST_DESCRIBE_STRUCT(ToothConditionResponse, (),
                      (id, tooth_id, surface, surface_name, condition_code, condition_name, severity, diagnosis_code,
                       treatment_code, notes, is_active, created_at, updated_at, created_by, updated_by))

// The row with the display names of its codes; the surfaces and their names
// are left out when there are none.
struct ToothRestorationResponse {
  PLATFORM_VIEW_MEMBERS(ToothRestoration, (id, tooth_id, material_type))
  std::string material_name;
  PLATFORM_VIEW_MEMBERS(ToothRestoration, (restoration_type))
  std::string restoration_name;
  platform::OmitEmpty<std::vector<std::string>> surfaces;
  platform::OmitEmpty<std::vector<std::string>> surfaces_name;
  PLATFORM_VIEW_MEMBERS(ToothRestoration, (surface_area, billing_code, unit_cost, status))
  std::string status_name;
  PLATFORM_VIEW_MEMBERS(ToothRestoration, (installation_date, completion_date, warranty_expiry_date, quality_score,
                                           failure_reason, notes, created_at, updated_at, created_by, updated_by))
};
BOOST_DESCRIBE_STRUCT(ToothRestorationResponse, (),
                      (id, tooth_id, material_type, material_name, restoration_type, restoration_name, surfaces,
                       surfaces_name, surface_area, billing_code, unit_cost, status, status_name, installation_date,
                       completion_date, warranty_expiry_date, quality_score, failure_reason, notes, created_at,
                       updated_at, created_by, updated_by))

// The row with its name and quadrant, and its conditions and restorations
// (left out when there are none).
struct ToothResponse {
  PLATFORM_VIEW_MEMBERS(Tooth, (id, odontogram_id, tooth_number, is_deciduous))
  std::string tooth_name;
  int quadrant = 0;
  PLATFORM_VIEW_MEMBERS(Tooth, (present, erupted, mobility, rotation_degrees, created_at, updated_at))
  platform::OmitEmpty<std::vector<ToothConditionResponse>> conditions;
  platform::OmitEmpty<std::vector<ToothRestorationResponse>> restorations;
};
BOOST_DESCRIBE_STRUCT(ToothResponse, (),
                      (id, odontogram_id, tooth_number, is_deciduous, tooth_name, quadrant, present, erupted, mobility,
                       rotation_degrees, created_at, updated_at, conditions, restorations))

struct OdontogramResponse : OdontogramColumns {
  platform::OmitEmpty<std::vector<ToothResponse>> teeth;
  int missing_teeth = 0;
  int conditions_count = 0;
  int restorations_count = 0;
};
BOOST_DESCRIBE_STRUCT(OdontogramResponse, (OdontogramColumns),
                      (teeth, missing_teeth, conditions_count, restorations_count))

// One row of the static teeth list.
PLATFORM_VIEW(ToothDataResponse, ToothResponse, (tooth_number, tooth_name, is_deciduous, quadrant))

struct ProcedureNumberResponse {
  std::string procedure_number;
};
BOOST_DESCRIBE_STRUCT(ProcedureNumberResponse, (), (procedure_number))

// The answers of the rows: the views above with the display names (and the
// teeth of a chart) filled in.
OdontogramResponse ToOdontogramResponse(const Odontogram& o);
ToothResponse ToToothResponse(const Tooth& t);
ToothConditionResponse ToToothConditionResponse(const ToothCondition& c);
ToothRestorationResponse ToToothRestorationResponse(const ToothRestoration& r);

}  // namespace area::dental
