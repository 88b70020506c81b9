/*
 * Declares the fields of the assessment form once and hands them to the shared register frame,
 * which builds the record and the request bodies around them. The form is a plain struct whose
 * members are described for reflection, and the register type adds the names it is stored and
 * logged under and the way an update is applied. A new field therefore belongs in both the struct
 * and its description.
 */
#pragma once
// The adolescent-health (PKPR) register: the counselling assessment of an
// adolescent at a visit (table pkpr_assessments).
#include <cstdint>
#include <optional>
#include <string>

#include "area/register_frame/face.hpp"
#include "platform/describe.hpp"

namespace area::pkpr {

// The form fields, in the table's order: a field the body leaves out is 0,
// false, "" or null.
struct PkprForm {
  std::optional<std::string> tempat_tinggal;
  std::optional<std::string> nama_sekolah;
  std::optional<std::string> kelas;
  std::optional<std::string> kondisi_orang_tua;
  // Optional, so that a measurement not taken stays null and cannot be mistaken for a measured 0.
  std::optional<double> berat_badan;
  std::optional<double> tinggi_badan;
  // The flags are plain booleans: an answer of no and a question left out are both stored as
  // false.
  bool gangguan_haid = false;
  bool seks_pranikah = false;
  bool kehamilan = false;
  bool kehamilan_diinginkan = false;
  bool kehamilan_tidak_diinginkan = false;
  bool persalinan_remaja = false;
  bool abortus = false;
  bool anemia = false;
  bool kek_kep_imt = false;
  bool obesitas = false;
  bool merokok = false;
  bool alkohol = false;
  bool napza_lainnya = false;
  bool ims = false;
  bool isr = false;
  bool hiv = false;
  bool aids = false;
  bool psikologis = false;
  bool kesulitan_belajar = false;
  bool kdrt = false;
  bool masalah_lainnya = false;
  // Unlike the optional texts around them, these two cannot be null; left out, they are empty
  // strings.
  std::string masalah_utama;
  std::string latar_belakang_masalah;
  std::optional<std::string> alternatif_pemecahan_masalah;
  std::optional<std::string> keputusan_tindakan_klien;
  std::optional<std::string> observasi;
  std::optional<std::string> konselor;
};
// Code that walks the described members sees only the names listed here. A member added to the
// struct but not to this list still compiles, yet is passed over by such code.
BOOST_DESCRIBE_STRUCT(PkprForm, (),
                      (tempat_tinggal, nama_sekolah, kelas, kondisi_orang_tua, berat_badan, tinggi_badan, gangguan_haid,
                       seks_pranikah, kehamilan, kehamilan_diinginkan, kehamilan_tidak_diinginkan, persalinan_remaja,
                       abortus, anemia, kek_kep_imt, obesitas, merokok, alkohol, napza_lainnya, ims, isr, hiv, aids,
                       psikologis, kesulitan_belajar, kdrt, masalah_lainnya, masalah_utama, latar_belakang_masalah,
                       alternatif_pemecahan_masalah, keputusan_tindakan_klien, observasi, konselor))

struct PkprAssessmentRegister : register_frame::Forms<PkprForm> {
  // Designated initialisers must follow the order in which Names declares its members, so a new
  // entry cannot be placed freely.
  static constexpr register_frame::Names kNames{.table = "pkpr_assessments",
                                                .record = "PKPR Assessment",
                                                .resource_type = "pkpr_assessment",
                                                .create_action = "create_pkpr_assessment",
                                                .update_action = "update_pkpr_assessment",
                                                .delete_action = "",
                                                .visit_key = "visit_id"};
  // The whole form: a field left out becomes false, "" or null.
  static void Overwrite(Record& rec, const UpdateRequest& req) { platform::CopyMembers(rec, req); }
};

// The bodies under the names the routes use.
using CreatePkprAssessmentRequest = PkprAssessmentRegister::CreateRequest;
using UpdatePkprAssessmentRequest = PkprAssessmentRegister::UpdateRequest;

}  // namespace area::pkpr
