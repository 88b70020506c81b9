#pragma once
// The MTBS register (integrated management of childhood illness): the
// assessment of an ill child at a visit (table mtbs_assessments).
#include <cstdint>
#include <optional>
#include <string>

#include "area/register_frame/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"

namespace area::mtbs {

// The form fields, in the table's order: a field the body leaves out is 0,
// false, "" or null.
struct MtbsForm {
  bool tidak_bisa_minum = false;
  bool memuntahkan_semuanya = false;
  bool kejang = false;
  bool gelisah_letargis = false;
  bool batuk = false;
  bool diare = false;
  bool demam = false;
  bool masalah_telinga = false;
  std::optional<std::string> klasifikasi;
  std::optional<std::string> tindakan;
  platform::RawJson keluhan_detail;
  std::optional<int64_t> kunjungan_ulang_hari;
};
BOOST_DESCRIBE_STRUCT(MtbsForm, (),
                      (tidak_bisa_minum, memuntahkan_semuanya, kejang, gelisah_letargis, batuk, diare, demam,
                       masalah_telinga, klasifikasi, tindakan, keluhan_detail, kunjungan_ulang_hari))

struct MtbsAssessmentRegister : register_frame::Forms<MtbsForm> {
  static constexpr register_frame::Names kNames{.table = "mtbs_assessments",
                                                .record = "MTBS assessment",
                                                .resource_type = "mtbs_assessment",
                                                .create_action = "create_mtbs",
                                                .update_action = "update_mtbs",
                                                .delete_action = "delete_mtbs",
                                                .visit_key = "visit"};
  // The findings and keluhan_detail always (left out: false, NULL; JSON null
  // is stored as null); klasifikasi, tindakan and kunjungan_ulang_hari only
  // when given a value.
  static void Overwrite(Record& rec, const UpdateRequest& req) { platform::PatchMembers(rec, req); }
};

}  // namespace area::mtbs
