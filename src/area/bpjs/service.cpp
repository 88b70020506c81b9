#include "area/bpjs/service.hpp"

namespace area::bpjs {

namespace {

using platform::Cat;

const std::shared_ptr<const platform::AppError>& NotConfigured() {
  static const auto err = platform::NewAppError(
      "VALIDATION_ERROR", "BPJS PCare is not configured. Set BPJS_PCARE_ENABLED=true and provide credentials.", 422);
  return err;
}

// Paged operations: no start below 0, a limit of 0 or below is 10.
std::string Page(int64_t start, int64_t limit) {
  if (start < 0) start = 0;
  if (limit <= 0) limit = 10;
  return Cat(start, "/", limit);
}

std::string Seg(const std::string& v) { return PathSegment(v); }

}  // namespace

std::string PathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool dots_only = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

BPJSService::Result BPJSService::Fetch(Ctx ctx, const std::string& path) const {
  if (!client_) return platform::Fail(NotConfigured());
  return client_->Get(ctx, path);
}

// Every operation tests for the client before it builds its path.
#define BPJS_REQUIRE_CLIENT() \
  if (!client_) return platform::Fail(NotConfigured())

BPJSService::Result BPJSService::GetPeserta(Ctx ctx, Text jenis_kartu, Text keyword) const {
  BPJS_REQUIRE_CLIENT();
  if (!jenis_kartu.empty()) return Fetch(ctx, Cat("peserta/", Seg(jenis_kartu), "/", Seg(keyword)));
  return Fetch(ctx, Cat("peserta/", Seg(keyword)));
}
BPJSService::Result BPJSService::GetDiagnosa(Ctx ctx, Text keyword, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("diagnosa/", Seg(keyword), "/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetDokter(Ctx ctx, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("dokter/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetKesadaran(Ctx ctx) const { return Fetch(ctx, "kesadaran"); }
BPJSService::Result BPJSService::GetKunjunganRujukan(Ctx ctx, Text nomor_kunjungan) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("kunjungan/rujukan/", Seg(nomor_kunjungan)));
}
BPJSService::Result BPJSService::GetKunjunganRiwayat(Ctx ctx, Text nomor_kartu) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("kunjungan/riwayat/", Seg(nomor_kartu)));
}
BPJSService::Result BPJSService::GetMcu(Ctx ctx, Text nomor_kunjungan) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("mcu/kunjungan/", Seg(nomor_kunjungan)));
}
BPJSService::Result BPJSService::GetObatDpho(Ctx ctx, Text keyword, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("obat/dpho/", Seg(keyword), "/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetObatKunjungan(Ctx ctx, Text nomor_kunjungan) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("obat/kunjungan/", Seg(nomor_kunjungan)));
}
BPJSService::Result BPJSService::GetPendaftaranTanggal(Ctx ctx, Text tgl_daftar, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("pendaftaran/tanggalDaftar/", Seg(tgl_daftar), "/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetPendaftaranNomorUrut(Ctx ctx, Text nomor_urut, Text tanggal_daftar) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("pendaftaran/nomorUrut/", Seg(nomor_urut), "/tanggalDaftar/", Seg(tanggal_daftar)));
}
BPJSService::Result BPJSService::GetPoliFktp(Ctx ctx, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("poli/fktp/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetProvider(Ctx ctx, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("provider/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetTindakanKodeTkp(Ctx ctx, Text keyword, int64_t start, int64_t limit) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("tindakan/kodeTkp/", Seg(keyword), "/", Page(start, limit)));
}
BPJSService::Result BPJSService::GetTindakanKunjungan(Ctx ctx, Text nomor_kunjungan) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("tindakan/kunjungan/", Seg(nomor_kunjungan)));
}
BPJSService::Result BPJSService::GetKelompokClub(Ctx ctx, Text kode_jenis_kelompok) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("kelompok/club/", Seg(kode_jenis_kelompok)));
}
BPJSService::Result BPJSService::GetKelompokKegiatan(Ctx ctx, Text bulan) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("kelompok/kegiatan/", Seg(bulan)));
}
BPJSService::Result BPJSService::GetKelompokPeserta(Ctx ctx, Text edu_id) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("kelompok/peserta/", Seg(edu_id)));
}
BPJSService::Result BPJSService::GetSpesialis(Ctx ctx) const { return Fetch(ctx, "spesialis"); }
BPJSService::Result BPJSService::GetSpesialisSubSpesialis(Ctx ctx, Text keyword) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("spesialis/subspesialis/", Seg(keyword)));
}
BPJSService::Result BPJSService::GetSpesialisSarana(Ctx ctx) const { return Fetch(ctx, "spesialis/sarana"); }
BPJSService::Result BPJSService::GetSpesialisKhusus(Ctx ctx) const { return Fetch(ctx, "spesialis/khusus"); }
BPJSService::Result BPJSService::GetSpesialisRujuk(Ctx ctx, Text kode_sub_spesialis, Text kode_sarana,
                                                   Text tanggal_rujuk) const {
  BPJS_REQUIRE_CLIENT();
  return Fetch(ctx, Cat("spesialis/rujuk/subspesialis/", Seg(kode_sub_spesialis), "/sarana/", Seg(kode_sarana),
                        "/tglEstRujuk/", Seg(tanggal_rujuk)));
}

#undef BPJS_REQUIRE_CLIENT

}  // namespace area::bpjs
