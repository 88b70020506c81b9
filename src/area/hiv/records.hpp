#pragma once
// The HIV counselling and testing record of a visit: the row, which is also
// the answer (keys equal the columns), and the save body. Texts are never
// null (empty when left out), dates and flags may be, and the four lists are
// null when left out and [] when sent empty. Dates travel as RFC 3339 times.
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::hiv {

using OptTime = std::optional<platform::Time>;
using OptBool = std::optional<bool>;
using Texts = platform::List<std::string>;

// The form fields, in the table's order, shared by the row and the body; in
// two parts, as a described record holds at most 52 members.
struct HivFormA {
  OptTime tanggal_konseling_hiv;
  std::string tenaga_medis;
  std::string asisten;
  std::string status_kunjungan;
  std::string status_rujukan;
  std::string kelompok_risiko;
  OptBool klien_punya_pasangan_tetap;
  OptTime tanggal_lahir_pasangan;
  std::string status_pasangan;
  OptTime tanggal_tes_terakhir_pasangan;
  OptTime tanggal_pra_tes_hiv;
  std::string status_klien;
  Texts alasan_tes;
  std::string mengetahui_adanya_tes_dari;
  OptBool hubungan_seks_vaginal_berisiko;
  OptTime tanggal_hubungan_seks_vaginal_berisiko;
  OptBool anal_seks_berisiko;
  OptTime tanggal_anal_seks_berisiko;
  OptBool bergantian_peralatan_suntik;
  OptTime tanggal_bergantian_peralatan_suntik;
  OptBool transfusi_darah;
  OptTime tanggal_transfusi_darah;
  OptBool transmisi_ibu_ke_anak;
  OptTime tanggal_transmisi_ibu_ke_anak;
  OptBool risiko_lainnya;
  OptTime tanggal_risiko_lainnya;
  std::string keterangan_risiko_lainnya;
  OptBool periode_jendela;
  OptBool kesediaan_untuk_tes;
  OptBool pernah_tes_hiv_sebelumnya;
  std::string tempat_tes_sebelumnya;
};
BOOST_DESCRIBE_STRUCT(HivFormA, (),
                      (tanggal_konseling_hiv, tenaga_medis, asisten, status_kunjungan, status_rujukan, kelompok_risiko,
                       klien_punya_pasangan_tetap, tanggal_lahir_pasangan, status_pasangan,
                       tanggal_tes_terakhir_pasangan, tanggal_pra_tes_hiv, status_klien, alasan_tes,
                       mengetahui_adanya_tes_dari, hubungan_seks_vaginal_berisiko,
                       tanggal_hubungan_seks_vaginal_berisiko, anal_seks_berisiko, tanggal_anal_seks_berisiko,
                       bergantian_peralatan_suntik, tanggal_bergantian_peralatan_suntik, transfusi_darah,
                       tanggal_transfusi_darah, transmisi_ibu_ke_anak, tanggal_transmisi_ibu_ke_anak, risiko_lainnya,
                       tanggal_risiko_lainnya, keterangan_risiko_lainnya, periode_jendela, kesediaan_untuk_tes,
                       pernah_tes_hiv_sebelumnya, tempat_tes_sebelumnya))

struct HivFormB {
  OptTime tanggal_tes_sebelumnya;
  std::string hasil_tes_sebelumnya;
  OptBool klien_wbp;
  OptTime tanggal_pemberian_informasi;
  OptBool pernah_tes_hiv_sebelumnya_tipk;
  std::string tempat_tes_sebelumnya_tipk;
  OptTime tanggal_tes_sebelumnya_tipk;
  std::string hasil_tes_sebelumnya_tipk;
  Texts penyakit_terkait_pasien;
  OptBool kesediaan_untuk_tes_tipk;
  OptTime tanggal_tes_hiv;
  std::string jenis_tes;
  std::string hasil_tes_r1;
  std::string nama_reagen_r1;
  std::string hasil_tes_r2;
  std::string nama_reagen_r2;
  std::string hasil_tes_r3;
  std::string nama_reagen_r3;
  std::string kesimpulan_hasil;
  std::string nomor_registrasi_nasional_pdp;
  OptTime tanggal_masuk_pdp;
  Texts tindak_lanjut_tipk;
  OptTime tanggal_konseling_pasca_tes;
  OptBool terima_hasil;
  OptBool kaji_gejala_tb;
  int jumlah_kondom_diberikan = 0;
  Texts tindak_lanjut_kts;
  std::string nama_konselor;
  std::string status_layanan;
  std::string jenis_pelayanan;
  std::string status_hiv_pasangan;
};
BOOST_DESCRIBE_STRUCT(HivFormB, (),
                      (tanggal_tes_sebelumnya, hasil_tes_sebelumnya, klien_wbp, tanggal_pemberian_informasi,
                       pernah_tes_hiv_sebelumnya_tipk, tempat_tes_sebelumnya_tipk, tanggal_tes_sebelumnya_tipk,
                       hasil_tes_sebelumnya_tipk, penyakit_terkait_pasien, kesediaan_untuk_tes_tipk, tanggal_tes_hiv,
                       jenis_tes, hasil_tes_r1, nama_reagen_r1, hasil_tes_r2, nama_reagen_r2, hasil_tes_r3,
                       nama_reagen_r3, kesimpulan_hasil, nomor_registrasi_nasional_pdp, tanggal_masuk_pdp,
                       tindak_lanjut_tipk, tanggal_konseling_pasca_tes, terima_hasil, kaji_gejala_tb,
                       jumlah_kondom_diberikan, tindak_lanjut_kts, nama_konselor, status_layanan, jenis_pelayanan,
                       status_hiv_pasangan))

// The save body: the visit's record is created, or its form fields replaced
// whole. Identifiers that are no UUID fail decoding.
struct CreateHivCounselingRequest : HivFormA, HivFormB {
  platform::Uuid visit_id;
  platform::Uuid participant_id;
};
BOOST_DESCRIBE_STRUCT(CreateHivCounselingRequest, (HivFormA, HivFormB), (visit_id, participant_id))

// The stored record, keys in the table's order: its identifiers, the form,
// its times.
struct HivIds {
  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid participant_id;
};
BOOST_DESCRIBE_STRUCT(HivIds, (), (id, visit_id, participant_id))
struct HivTimes {
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(HivTimes, (), (created_at, updated_at))
struct HivCounseling : HivIds, HivFormA, HivFormB, HivTimes {};
BOOST_DESCRIBE_STRUCT(HivCounseling, (HivIds, HivFormA, HivFormB, HivTimes), ())

}  // namespace area::hiv
