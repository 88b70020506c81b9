#include "area/bpjs/service.hpp"

#include "platform/percent.hpp"

namespace area::bpjs {

namespace {

using platform::Cat;

const std::shared_ptr<const platform::AppError>& NotConfigured() {
  static const auto err = platform::NewAppError(
      "VALIDATION_ERROR", "BPJS PCare is not configured. Set BPJS_PCARE_ENABLED=true and provide credentials.", 422);
  return err;
}

// The parts of a resource path: fixed texts as they are, a value escaped as
// one segment (PercentEncodeSegment), and the paging of a paged operation.
struct Seg {
  std::string_view value;
};
// "start/limit": no start below 0, a limit of 0 or below is 10.
struct Page {
  int64_t start;
  int64_t limit;
};

void Append(std::string& out, std::string_view fixed) { out += fixed; }
void Append(std::string& out, Seg s) { out += platform::PercentEncodeSegment(s.value); }
void Append(std::string& out, Page p) { out += Cat(p.start < 0 ? 0 : p.start, "/", p.limit <= 0 ? 10 : p.limit); }

// The client's answer for the path of the parts; 422 without a client,
// tested before the path is built.
template <class... Parts>
BPJSService::Result Fetch(const std::shared_ptr<const Client>& client, const platform::Context& ctx,
                          const Parts&... parts) {
  if (!client) return platform::Fail(NotConfigured());
  std::string path;
  (Append(path, parts), ...);
  return client->Get(ctx, path);
}

}  // namespace

BPJSService::Result BPJSService::GetPeserta(Ctx ctx, Text jenis_kartu, Text keyword) const {
  if (!jenis_kartu.empty()) return Fetch(client_, ctx, "peserta/", Seg{jenis_kartu}, "/", Seg{keyword});
  return Fetch(client_, ctx, "peserta/", Seg{keyword});
}
BPJSService::Result BPJSService::GetDiagnosa(Ctx ctx, Text keyword, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "diagnosa/", Seg{keyword}, "/", Page{start, limit});
}
BPJSService::Result BPJSService::GetDokter(Ctx ctx, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "dokter/", Page{start, limit});
}
BPJSService::Result BPJSService::GetKesadaran(Ctx ctx) const { return Fetch(client_, ctx, "kesadaran"); }
BPJSService::Result BPJSService::GetKunjunganRujukan(Ctx ctx, Text nomor_kunjungan) const {
  return Fetch(client_, ctx, "kunjungan/rujukan/", Seg{nomor_kunjungan});
}
BPJSService::Result BPJSService::GetKunjunganRiwayat(Ctx ctx, Text nomor_kartu) const {
  return Fetch(client_, ctx, "kunjungan/riwayat/", Seg{nomor_kartu});
}
BPJSService::Result BPJSService::GetMcu(Ctx ctx, Text nomor_kunjungan) const {
  return Fetch(client_, ctx, "mcu/kunjungan/", Seg{nomor_kunjungan});
}
BPJSService::Result BPJSService::GetObatDpho(Ctx ctx, Text keyword, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "obat/dpho/", Seg{keyword}, "/", Page{start, limit});
}
BPJSService::Result BPJSService::GetObatKunjungan(Ctx ctx, Text nomor_kunjungan) const {
  return Fetch(client_, ctx, "obat/kunjungan/", Seg{nomor_kunjungan});
}
BPJSService::Result BPJSService::GetPendaftaranTanggal(Ctx ctx, Text tgl_daftar, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "pendaftaran/tanggalDaftar/", Seg{tgl_daftar}, "/", Page{start, limit});
}
BPJSService::Result BPJSService::GetPendaftaranNomorUrut(Ctx ctx, Text nomor_urut, Text tanggal_daftar) const {
  return Fetch(client_, ctx, "pendaftaran/nomorUrut/", Seg{nomor_urut}, "/tanggalDaftar/", Seg{tanggal_daftar});
}
BPJSService::Result BPJSService::GetPoliFktp(Ctx ctx, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "poli/fktp/", Page{start, limit});
}
BPJSService::Result BPJSService::GetProvider(Ctx ctx, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "provider/", Page{start, limit});
}
BPJSService::Result BPJSService::GetTindakanKodeTkp(Ctx ctx, Text keyword, int64_t start, int64_t limit) const {
  return Fetch(client_, ctx, "tindakan/kodeTkp/", Seg{keyword}, "/", Page{start, limit});
}
BPJSService::Result BPJSService::GetTindakanKunjungan(Ctx ctx, Text nomor_kunjungan) const {
  return Fetch(client_, ctx, "tindakan/kunjungan/", Seg{nomor_kunjungan});
}
BPJSService::Result BPJSService::GetKelompokClub(Ctx ctx, Text kode_jenis_kelompok) const {
  return Fetch(client_, ctx, "kelompok/club/", Seg{kode_jenis_kelompok});
}
BPJSService::Result BPJSService::GetKelompokKegiatan(Ctx ctx, Text bulan) const {
  return Fetch(client_, ctx, "kelompok/kegiatan/", Seg{bulan});
}
BPJSService::Result BPJSService::GetKelompokPeserta(Ctx ctx, Text edu_id) const {
  return Fetch(client_, ctx, "kelompok/peserta/", Seg{edu_id});
}
BPJSService::Result BPJSService::GetSpesialis(Ctx ctx) const { return Fetch(client_, ctx, "spesialis"); }
BPJSService::Result BPJSService::GetSpesialisSubSpesialis(Ctx ctx, Text keyword) const {
  return Fetch(client_, ctx, "spesialis/subspesialis/", Seg{keyword});
}
BPJSService::Result BPJSService::GetSpesialisSarana(Ctx ctx) const { return Fetch(client_, ctx, "spesialis/sarana"); }
BPJSService::Result BPJSService::GetSpesialisKhusus(Ctx ctx) const { return Fetch(client_, ctx, "spesialis/khusus"); }
BPJSService::Result BPJSService::GetSpesialisRujuk(Ctx ctx, Text kode_sub_spesialis, Text kode_sarana,
                                                   Text tanggal_rujuk) const {
  return Fetch(client_, ctx, "spesialis/rujuk/subspesialis/", Seg{kode_sub_spesialis}, "/sarana/", Seg{kode_sarana},
               "/tglEstRujuk/", Seg{tanggal_rujuk});
}

}  // namespace area::bpjs
