#pragma once
// The MTBM register (integrated management of illness in young infants):
// the assessment of a young infant at a visit (table mtbm_assessments).
#include <cstdint>
#include <optional>
#include <string>

#include "area/register_frame/face.hpp"
#include "platform/describe.hpp"

namespace area::mtbm {

// The form fields, in the table's order: a field the body leaves out is 0,
// false, "" or null.
struct MtbmForm {
  std::optional<std::string> nama_nakes;
  std::optional<std::string> nama_asisten;
  std::optional<std::string> bayi_sakit_apa;
  bool tidak_mau_minum_dan_muntah = false;
  bool riwayat_kejang = false;
  bool bergerak_hanya_jika_distimulasi = false;
  std::optional<int64_t> jumlah_nafas_dalam_1menit;
  std::optional<int64_t> jumlah_nafas_kedua;
  bool is_nafas_cepat = false;
  bool is_nafas_lambat = false;
  bool tarikan_dinding_dada_sangat_kuat = false;
  std::optional<double> suhu_tubuh;
  std::optional<std::string> mata_bernanah;
  bool pusar_kemerahan_meluas_ke_dinding_perut = false;
  bool pusar_kemerahan_atau_bernanah = false;
  std::optional<std::string> klasifikasi_keparahan;
  bool status_vitamin_k1_setelah_lahir = false;
  bool vit_k1_diberikan_hari_ini = false;
  std::optional<std::string> status_imunisasi_hari_ini;
  std::optional<std::string> imunisasi_yang_dibutuhkan_hari_ini;
  std::optional<std::string> menilai_masalah_lain;
  std::optional<std::string> keterangan;
  std::optional<int64_t> kunjungan_kembali_hari;
  std::optional<std::string> keluhan_ibu;
  std::optional<std::string> tindakan_pengobatan_atas_keluhan_ibu;
};
BOOST_DESCRIBE_STRUCT(MtbmForm, (),
                      (nama_nakes, nama_asisten, bayi_sakit_apa, tidak_mau_minum_dan_muntah, riwayat_kejang,
                       bergerak_hanya_jika_distimulasi, jumlah_nafas_dalam_1menit, jumlah_nafas_kedua, is_nafas_cepat,
                       is_nafas_lambat, tarikan_dinding_dada_sangat_kuat, suhu_tubuh, mata_bernanah,
                       pusar_kemerahan_meluas_ke_dinding_perut, pusar_kemerahan_atau_bernanah, klasifikasi_keparahan,
                       status_vitamin_k1_setelah_lahir, vit_k1_diberikan_hari_ini, status_imunisasi_hari_ini,
                       imunisasi_yang_dibutuhkan_hari_ini, menilai_masalah_lain, keterangan, kunjungan_kembali_hari,
                       keluhan_ibu, tindakan_pengobatan_atas_keluhan_ibu))

struct MtbmAssessmentRegister : register_frame::Forms<MtbmForm> {
  static constexpr register_frame::Names kNames{.table = "mtbm_assessments",
                                                .record = "MTBM assessment",
                                                .resource_type = "mtbm_assessment",
                                                .create_action = "create_mtbm",
                                                .update_action = "update_mtbm",
                                                .delete_action = "delete_mtbm",
                                                .visit_key = "visit"};
  // The ten findings always (left out: false); a nullable field only when
  // given a value (left out or null keeps the stored one).
  static void Overwrite(Record& rec, const UpdateRequest& req) { platform::PatchMembers(rec, req); }
};

}  // namespace area::mtbm
