#pragma once
// The IMS (sexually transmitted infection) assessment of a visit: the row,
// which is also the answer (keys equal the columns), and the save body.
// Every form field may be null; the five JSON documents are kept as sent.
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::ims {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int>;
using OptBool = std::optional<bool>;
using OptJson = std::optional<platform::RawJson>;

// The form fields, in the table's order, shared by the row and the body.
struct ImsForm {
  OptText tenaga_medis;
  OptText asisten;
  OptText status_kunjungan;
  OptText status_rujukan;
  OptText kelompok_risiko;
  OptInt kunjungan_ke;
  OptText alasan_kunjungan;
  OptJson keluhan_ims;
  OptBool status_kehamilan;
  OptInt hubungan_seks_terakhir;
  OptBool kondom_hubungan_seks_terakhir;
  OptInt jumlah_pasangan_seks_1_mg_terakhir;
  OptText kondom_hubungan_seks_1_mg_terakhir;
  OptText kondom_hubungan_dengan_pacar_1_mg_terakhir;
  OptBool cuci_vagina;
  OptText hasil_anamnesa_lainnya;
  OptJson tanda_klinis;
  OptJson diagnosis_periksa_fisik;
  OptBool rujuk_laboratorium;
  OptText pnm_uretra_serviks;
  OptText diplokokus_intrasel_uretra_serviks;
  OptText pnm_anus;
  OptText diplokokus_intrasel_anus;
  OptText t_vaginalis;
  OptText kandida;
  OptText ph;
  std::optional<double> nilai_ph;
  OptText sniff_test;
  OptText rpr_vdrl;
  OptText tpha_tppa;
  OptText rpr_vdrl_titer;
  OptText hasil_pemeriksaan_laboratorium_lainnya;
  OptBool ditest_sifilis;
  OptJson diagnosis_akhir;
  OptText diagnosa_lainnya;
  OptJson pengobatan;
  OptInt jumlah_kondom_diberikan;
  OptInt jumlah_materi_kie_diberikan;
  OptText catatan;
};
BOOST_DESCRIBE_STRUCT(ImsForm, (),
                      (tenaga_medis, asisten, status_kunjungan, status_rujukan, kelompok_risiko, kunjungan_ke,
                       alasan_kunjungan, keluhan_ims, status_kehamilan, hubungan_seks_terakhir,
                       kondom_hubungan_seks_terakhir, jumlah_pasangan_seks_1_mg_terakhir,
                       kondom_hubungan_seks_1_mg_terakhir, kondom_hubungan_dengan_pacar_1_mg_terakhir, cuci_vagina,
                       hasil_anamnesa_lainnya, tanda_klinis, diagnosis_periksa_fisik, rujuk_laboratorium,
                       pnm_uretra_serviks, diplokokus_intrasel_uretra_serviks, pnm_anus, diplokokus_intrasel_anus,
                       t_vaginalis, kandida, ph, nilai_ph, sniff_test, rpr_vdrl, tpha_tppa, rpr_vdrl_titer,
                       hasil_pemeriksaan_laboratorium_lainnya, ditest_sifilis, diagnosis_akhir, diagnosa_lainnya,
                       pengobatan, jumlah_kondom_diberikan, jumlah_materi_kie_diberikan, catatan))

// The save body: a visit's assessment is created or replaced whole (a form
// field left out becomes null). Identifiers that are no UUID fail decoding.
struct CreateImsAssessmentRequest : ImsForm {
  platform::Uuid participant_id;
  platform::Uuid visit_id;
};
BOOST_DESCRIBE_STRUCT(CreateImsAssessmentRequest, (ImsForm), (participant_id, visit_id))

// The stored assessment, keys in the table's order: its identifiers, the
// form, its times.
struct ImsIds {
  platform::Uuid id;
  platform::Uuid participant_id;
  platform::Uuid visit_id;
};
BOOST_DESCRIBE_STRUCT(ImsIds, (), (id, participant_id, visit_id))
struct ImsTimes {
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ImsTimes, (), (created_at, updated_at))
struct ImsAssessment : ImsIds, ImsForm, ImsTimes {};
BOOST_DESCRIBE_STRUCT(ImsAssessment, (ImsIds, ImsForm, ImsTimes), ())

}  // namespace area::ims
