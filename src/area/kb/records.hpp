#pragma once
// The family-planning (KB) register: one assessment of a client seeking
// contraception per record (table kb_assessments), with its follow-up
// observations, one per return visit (table kb_observations).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "area/register_frame/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::kb {

// ---------------------------------------------------------------- observations

// What an observation's body carries, as the row and the answer do too.
struct KbObservationFields {
  platform::Uuid kb_assessment_id;
  platform::Time tanggal_datang;  // absent from a body: the zero instant
  std::optional<platform::Time> tanggal_haid_terakhir;
  std::optional<std::string> jenis_akseptor;
  std::optional<std::string> tekanan_darah;
  std::optional<double> berat_badan;
  bool komplikasi = false;
  bool efek_samping = false;
  bool kegagalan = false;
  std::optional<std::string> pemeriksaan_tindakan;
  std::optional<platform::Time> tanggal_dipesan_kembali;
  std::optional<std::string> keterangan;
};
BOOST_DESCRIBE_STRUCT(KbObservationFields, (),
                      (kb_assessment_id, tanggal_datang, tanggal_haid_terakhir, jenis_akseptor, tekanan_darah,
                       berat_badan, komplikasi, efek_samping, kegagalan, pemeriksaan_tindakan, tanggal_dipesan_kembali,
                       keterangan))

// The row: the key, the fields, the stamps and the authors, as a register
// row has them.
using register_frame::Authors;
using register_frame::Key;
using register_frame::Stamps;
struct KbObservation : Key, KbObservationFields, Stamps, Authors {};
BOOST_DESCRIBE_STRUCT(KbObservation, (Key, KbObservationFields, Stamps, Authors), ())

// The answer of an observation: no created_by and updated_by.
struct KbObservationResponse : Key, KbObservationFields, Stamps {};
BOOST_DESCRIBE_STRUCT(KbObservationResponse, (Key, KbObservationFields, Stamps), ())

using CreateKbObservationRequest = KbObservationFields;

// ---------------------------------------------------------------- assessments

// The 30 form fields, as the requests and the record carry them.
struct KbAssessmentForm {
  int64_t jumlah_anak_hidup_laki = 0;
  int64_t jumlah_anak_hidup_perempuan = 0;
  int64_t umur_anak_terkecil_tahun = 0;
  int64_t umur_anak_terkecil_bulan = 0;
  std::optional<std::string> cara_kb_terakhir;
  std::optional<std::string> status_peserta_kb;
  std::optional<std::string> tahapan_ks;
  std::optional<std::string> posisi_rahim;
  std::optional<platform::Time> tanggal_haid_terakhir;
  bool hamil_diduga_hamil = false;
  int64_t gpa_gravida = 0;
  int64_t gpa_partus = 0;
  int64_t gpa_abortus = 0;
  bool menyusui = false;
  bool riwayat_sakit_kuning = false;
  bool riwayat_pendarahan_pervaginan = false;
  bool riwayat_keputihan_lama = false;
  bool riwayat_tumor_payudara = false;
  bool riwayat_tumor_rahim = false;
  bool riwayat_tumor_indung_telur = false;
  bool pemeriksaan_iud_radang = false;
  bool pemeriksaan_iud_tumor = false;
  bool pemeriksaan_mop_diabetes = false;
  bool pemeriksaan_mop_pembekuan_darah = false;
  bool pemeriksaan_mop_orchitis = false;
  bool pemeriksaan_mop_tumor = false;
  std::optional<std::string> alat_kontrasepsi_boleh;
  std::optional<std::string> metode_dipilih;
  std::optional<platform::Time> tanggal_dipesan_kembali;
  std::optional<platform::Time> tanggal_dicabut;
};
BOOST_DESCRIBE_STRUCT(KbAssessmentForm, (),
                      (jumlah_anak_hidup_laki, jumlah_anak_hidup_perempuan, umur_anak_terkecil_tahun,
                       umur_anak_terkecil_bulan, cara_kb_terakhir, status_peserta_kb, tahapan_ks, posisi_rahim,
                       tanggal_haid_terakhir, hamil_diduga_hamil, gpa_gravida, gpa_partus, gpa_abortus, menyusui,
                       riwayat_sakit_kuning, riwayat_pendarahan_pervaginan, riwayat_keputihan_lama,
                       riwayat_tumor_payudara, riwayat_tumor_rahim, riwayat_tumor_indung_telur, pemeriksaan_iud_radang,
                       pemeriksaan_iud_tumor, pemeriksaan_mop_diabetes, pemeriksaan_mop_pembekuan_darah,
                       pemeriksaan_mop_orchitis, pemeriksaan_mop_tumor, alat_kontrasepsi_boleh, metode_dipilih,
                       tanggal_dipesan_kembali, tanggal_dicabut))

using KbAssessment = register_frame::Entry<KbAssessmentForm>;

// Every column in the table's order, then the observations (read by visit
// only; left out when there are none).
struct KbAssessmentResponse : Key, register_frame::VisitRefs, KbAssessmentForm, Stamps, Authors {
  platform::OmitEmpty<std::vector<KbObservationResponse>> observations;
};
BOOST_DESCRIBE_STRUCT(KbAssessmentResponse, (Key, register_frame::VisitRefs, KbAssessmentForm, Stamps, Authors),
                      (observations))

struct KbAssessmentRegister : register_frame::Forms<KbAssessmentForm> {
  using Response = KbAssessmentResponse;
  static constexpr register_frame::Names kNames{.table = "kb_assessments",
                                                .record = "KB Assessment",
                                                .resource_type = "kb_assessment",
                                                .create_action = "create_kb_assessment",
                                                .update_action = "update_kb_assessment",
                                                .delete_action = "",
                                                .visit_key = "visit_id"};
  // All 30 fields: one left out becomes 0, false or null.
  static void Overwrite(Record& rec, const UpdateRequest& req) { platform::CopyMembers(rec, req); }
};

// The bodies under the names the routes use.
using CreateKbAssessmentRequest = KbAssessmentRegister::CreateRequest;
using UpdateKbAssessmentRequest = KbAssessmentRegister::UpdateRequest;

}  // namespace area::kb
