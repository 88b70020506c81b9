#pragma once
// The maternal cohort's rows (one record per table, members in column order
// under their column names, which are also their JSON keys), the request
// bodies and the answer of a cycle with its records.
//
// Nullable columns are std::optional: read as absent from NULL, written as
// NULL and answered as null. Request members that are not optional take
// their zero value when the key is absent (0, false, the nil UUID).
#include <optional>
#include <string>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::maternal {

template <class T>
using Opt = std::optional<T>;
using platform::Time;
using platform::Uuid;
using Text = std::optional<std::string>;

// ---------------------------------------------------------------- rows
// A row is its key and the columns its body names (with tanggal always
// set), the form fields, and the two stamps; a request body carries the same
// but the key and the stamps, with tanggal optional (the time of the request
// when absent). Nothing in a body is validated; a value that does not decode
// as its type refuses the body.

struct Key {
  Uuid id;
};
BOOST_DESCRIBE_STRUCT(Key, (), (id))

struct Stamps {
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Stamps, (), (created_at, updated_at))

// Where a cycle hangs: its patient, and the visit and medical record it was
// opened at.
struct CycleRefs {
  Uuid patient_id;
  Opt<Uuid> visit_id;
  Opt<Uuid> medical_record_id;
};
BOOST_DESCRIBE_STRUCT(CycleRefs, (), (patient_id, visit_id, medical_record_id))

// Where a record of a cycle hangs: the cycle and the visit it was taken at.
struct RecordRefs {
  Uuid maternal_cycle_id;
  Uuid visit_id;
};
BOOST_DESCRIBE_STRUCT(RecordRefs, (), (maternal_cycle_id, visit_id))

struct Dated {
  Time tanggal;
};
BOOST_DESCRIBE_STRUCT(Dated, (), (tanggal))

struct DatedIfSent {
  Opt<Time> tanggal;
};
BOOST_DESCRIBE_STRUCT(DatedIfSent, (), (tanggal))

// The form fields of a cycle.
struct CycleForm {
  Opt<Uuid> tenaga_medis_id;
  Text asisten;
  Text posyandu;
  Text nama_kader;
  Text nama_dukun;
  Text golongan_darah;
  Text telepon;
  Text riwayat_komplikasi_kebidanan;
  Text penyakit_kronis_alergi;
  int gravida = 0;
  int partus = 0;
  int abortus = 0;
  int hidup = 0;
  Opt<Time> hpht;
  Opt<Time> hpl;
  Opt<Time> persalinan_sebelumnya;
  bool buku_kia = false;
  Opt<Time> rencana_persalinan_tanggal;
  Text rencana_persalinan_penolong;
  Text rencana_persalinan_tempat;
  Text rencana_persalinan_pendamping;
  Text rencana_persalinan_transportasi;
  Text rencana_persalinan_pendonor;
  bool is_active = false;
};
BOOST_DESCRIBE_STRUCT(CycleForm, (),
                      (tenaga_medis_id, asisten, posyandu, nama_kader, nama_dukun, golongan_darah, telepon,
                       riwayat_komplikasi_kebidanan, penyakit_kronis_alergi, gravida, partus, abortus, hidup, hpht, hpl,
                       persalinan_sebelumnya, buku_kia, rencana_persalinan_tanggal, rencana_persalinan_penolong,
                       rencana_persalinan_tempat, rencana_persalinan_pendamping, rencana_persalinan_transportasi,
                       rencana_persalinan_pendonor, is_active))

// The form fields of an antenatal-care check-up.
struct ANCForm {
  Text cara_masuk;
  Opt<int> usia_kehamilan;
  Opt<int> trimester;
  Text anamnesis;
  Opt<double> bb;
  Text tekanan_darah;
  Opt<double> lila;
  Text status_gizi;
  Opt<double> tinggi_fundus;
  Text refleks_patella;
  Opt<int> djj;
  Text kepala_masuk_pap;
  Opt<int> tbj;
  Text presentasi;
  Text jumlah_janin;
  Text risiko_terdeteksi_oleh;
  Text komplikasi;
  Text dirujuk_ke;
  Opt<double> lab_hb;
  Text lab_anemia;
  Text lab_proteinuria;
  Text lab_gula_darah;
  Text lab_thalasemia;
  Text lab_sifilis;
  Text lab_hbsag;
  Text pelayanan_injeksi_tt;
  bool pelayanan_catat_buku_kia = false;
  Text pelayanan_fe;
};
BOOST_DESCRIBE_STRUCT(ANCForm, (),
                      (cara_masuk, usia_kehamilan, trimester, anamnesis, bb, tekanan_darah, lila, status_gizi,
                       tinggi_fundus, refleks_patella, djj, kepala_masuk_pap, tbj, presentasi, jumlah_janin,
                       risiko_terdeteksi_oleh, komplikasi, dirujuk_ke, lab_hb, lab_anemia, lab_proteinuria,
                       lab_gula_darah, lab_thalasemia, lab_sifilis, lab_hbsag, pelayanan_injeksi_tt,
                       pelayanan_catat_buku_kia, pelayanan_fe))

// The form fields of a delivery.
struct DeliveryForm {
  Opt<Time> kala_aktif_at;
  Opt<Time> kala_2_at;
  Opt<Time> bayi_lahir_at;
  Opt<Time> plasenta_lahir_at;
  Opt<int> pendarahan_kala_4_cc;
  Opt<int> usia_kehamilan;
  Opt<int> hpht_minggu;
  Text keadaan_ibu;
  Text keadaan_bayi;
  Opt<int> berat_badan_bayi;
  Text presentasi;
  Text tempat;
  Text penolong;
  Text cara_persalinan;
  bool manajemen_aktif_kala_3_oksitosin = false;
  bool manajemen_aktif_kala_3_tali_pusat = false;
  bool manajemen_aktif_kala_3_masase = false;
  bool pelayanan_imd = false;
  bool pelayanan_partograf = false;
  bool pelayanan_catat_buku_kia = false;
  Text integrasi_program_art;
  Text integrasi_program_malaria;
  Text integrasi_program_tbc;
  Text arv_profilaksis;
  Text komplikasi;
  Text dirujuk_ke;
  Text alamat_bersalin;
};
BOOST_DESCRIBE_STRUCT(DeliveryForm, (),
                      (kala_aktif_at, kala_2_at, bayi_lahir_at, plasenta_lahir_at, pendarahan_kala_4_cc, usia_kehamilan,
                       hpht_minggu, keadaan_ibu, keadaan_bayi, berat_badan_bayi, presentasi, tempat, penolong,
                       cara_persalinan, manajemen_aktif_kala_3_oksitosin, manajemen_aktif_kala_3_tali_pusat,
                       manajemen_aktif_kala_3_masase, pelayanan_imd, pelayanan_partograf, pelayanan_catat_buku_kia,
                       integrasi_program_art, integrasi_program_malaria, integrasi_program_tbc, arv_profilaksis,
                       komplikasi, dirujuk_ke, alamat_bersalin))

// The form fields of a postnatal-care check-up.
struct PNCForm {
  Opt<int> hari_ke_kf;
  Text tekanan_darah;
  Opt<double> suhu;
  Text komplikasi;
  bool catat_buku_kia = false;
  Text fe;
  bool vit_a = false;
  Text rujukan;
  Text integrasi_art;
  Text integrasi_malaria;
  Text integrasi_tbc;
  Text integrasi_foto_thorax;
  Text keadaan_tiba;
  Text keadaan_pulang;
};
BOOST_DESCRIBE_STRUCT(PNCForm, (),
                      (hari_ke_kf, tekanan_darah, suhu, komplikasi, catat_buku_kia, fe, vit_a, rujukan, integrasi_art,
                       integrasi_malaria, integrasi_tbc, integrasi_foto_thorax, keadaan_tiba, keadaan_pulang))

// One pregnancy of a patient (kia_maternal_cycles).
struct MaternalCycle : Key, CycleRefs, Dated, CycleForm, Stamps {};
BOOST_DESCRIBE_STRUCT(MaternalCycle, (Key, CycleRefs, Dated, CycleForm, Stamps), ())

// An antenatal-care check-up of a cycle (kia_anc_records).
struct ANCRecord : Key, RecordRefs, Dated, ANCForm, Stamps {};
BOOST_DESCRIBE_STRUCT(ANCRecord, (Key, RecordRefs, Dated, ANCForm, Stamps), ())

// The delivery of a cycle (kia_delivery_records).
struct DeliveryRecord : Key, RecordRefs, Dated, DeliveryForm, Stamps {};
BOOST_DESCRIBE_STRUCT(DeliveryRecord, (Key, RecordRefs, Dated, DeliveryForm, Stamps), ())

// A postnatal-care check-up of a cycle (kia_pnc_records).
struct PNCRecord : Key, RecordRefs, Dated, PNCForm, Stamps {};
BOOST_DESCRIBE_STRUCT(PNCRecord, (Key, RecordRefs, Dated, PNCForm, Stamps), ())

// ---------------------------------------------------------------- requests

struct MaternalCycleRequest : CycleRefs, DatedIfSent, CycleForm {};
BOOST_DESCRIBE_STRUCT(MaternalCycleRequest, (CycleRefs, DatedIfSent, CycleForm), ())

struct ANCRecordRequest : RecordRefs, DatedIfSent, ANCForm {};
BOOST_DESCRIBE_STRUCT(ANCRecordRequest, (RecordRefs, DatedIfSent, ANCForm), ())

struct DeliveryRecordRequest : RecordRefs, DatedIfSent, DeliveryForm {};
BOOST_DESCRIBE_STRUCT(DeliveryRecordRequest, (RecordRefs, DatedIfSent, DeliveryForm), ())

struct PNCRecordRequest : RecordRefs, DatedIfSent, PNCForm {};
BOOST_DESCRIBE_STRUCT(PNCRecordRequest, (RecordRefs, DatedIfSent, PNCForm), ())

// ---------------------------------------------------------------- answer

// A cycle with every column key, then its records, each left out when there
// are none (the full-cohort read is the only one that fills them). Built on
// the cycle's parts rather than on MaternalCycle: the answer writer reads the
// members of direct bases only.
struct MaternalCycleResponse : Key, CycleRefs, Dated, CycleForm, Stamps {
  platform::OmitEmpty<std::vector<ANCRecord>> anc_records;
  platform::OmitEmpty<std::optional<DeliveryRecord>> delivery_record;
  platform::OmitEmpty<std::vector<PNCRecord>> pnc_records;
};
BOOST_DESCRIBE_STRUCT(MaternalCycleResponse, (Key, CycleRefs, Dated, CycleForm, Stamps),
                      (anc_records, delivery_record, pnc_records))

}  // namespace area::maternal
