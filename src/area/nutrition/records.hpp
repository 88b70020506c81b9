#pragma once
// The nutrition (gizi) register: the nutrition assessment of a visit
// (table nutrition_assessments). Every index and classification is stored
// as the client sends it.
#include <cstdint>
#include <optional>
#include <string>

#include "area/register_frame/face.hpp"
#include "platform/describe.hpp"

namespace area::nutrition {

// The form fields, in the table's order: a field the body leaves out is 0,
// false or null.
struct NutritionForm {
  int64_t umur_bulan = 0;
  std::optional<double> berat_badan;
  std::optional<std::string> bb_u;
  std::optional<std::string> n_t;
  std::optional<double> tinggi_badan;
  std::optional<double> lingkar_pinggang;
  std::optional<std::string> tb_u;
  std::optional<std::string> bb_tb;
  std::optional<double> imt;
  std::optional<std::string> hasil_imt;
  std::optional<double> lila;
  std::optional<std::string> kek;
  std::optional<double> bb_lahir;
  std::optional<double> tb_lahir;
  bool asi_eksklusif = false;
  std::optional<std::string> vitamin_a;
  std::optional<std::string> konseling;
  bool pmt = false;
  bool obat_cacing = false;
  std::optional<std::string> gejala_gizi_buruk;
};
BOOST_DESCRIBE_STRUCT(NutritionForm, (),
                      (umur_bulan, berat_badan, bb_u, n_t, tinggi_badan, lingkar_pinggang, tb_u, bb_tb, imt, hasil_imt,
                       lila, kek, bb_lahir, tb_lahir, asi_eksklusif, vitamin_a, konseling, pmt, obat_cacing,
                       gejala_gizi_buruk))

struct NutritionAssessmentRegister : register_frame::Forms<NutritionForm> {
  // The answer: every column but created_by and updated_by.
  using Response = register_frame::EntryAnswer<NutritionForm>;
  static constexpr register_frame::Names kNames{.table = "nutrition_assessments",
                                                .record = "Nutrition Assessment",
                                                .resource_type = "nutrition_assessment",
                                                .create_action = "create_nutrition_assessment",
                                                .update_action = "update_nutrition_assessment",
                                                .delete_action = "delete_nutrition_assessment",
                                                .visit_key = "visit"};
  // The whole form: a field left out becomes 0, false or null.
  static void Overwrite(Record& rec, const UpdateRequest& req) { platform::CopyMembers(rec, req); }
};

}  // namespace area::nutrition
