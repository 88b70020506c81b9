#pragma once
// The insurer proxy: each operation builds one resource path of the
// insurer's API (its text values escaped as single path segments) and asks
// the client for it. Without a client (the insurer section of the
// configuration disabled or incomplete) every operation fails with 422.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "area/bpjs/client.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace area::bpjs {

class BPJSService {
 public:
  explicit BPJSService(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  using Result = platform::Expected<Answer>;
  using Ctx = const platform::Context&;
  using Text = const std::string&;

  Result GetPeserta(Ctx ctx, Text jenis_kartu, Text keyword) const;
  Result GetDiagnosa(Ctx ctx, Text keyword, int64_t start, int64_t limit) const;
  Result GetDokter(Ctx ctx, int64_t start, int64_t limit) const;
  Result GetKesadaran(Ctx ctx) const;
  Result GetKunjunganRujukan(Ctx ctx, Text nomor_kunjungan) const;
  Result GetKunjunganRiwayat(Ctx ctx, Text nomor_kartu) const;
  Result GetMcu(Ctx ctx, Text nomor_kunjungan) const;
  Result GetObatDpho(Ctx ctx, Text keyword, int64_t start, int64_t limit) const;
  Result GetObatKunjungan(Ctx ctx, Text nomor_kunjungan) const;
  Result GetPendaftaranTanggal(Ctx ctx, Text tgl_daftar, int64_t start, int64_t limit) const;
  Result GetPendaftaranNomorUrut(Ctx ctx, Text nomor_urut, Text tanggal_daftar) const;
  Result GetPoliFktp(Ctx ctx, int64_t start, int64_t limit) const;
  Result GetProvider(Ctx ctx, int64_t start, int64_t limit) const;
  Result GetTindakanKodeTkp(Ctx ctx, Text keyword, int64_t start, int64_t limit) const;
  Result GetTindakanKunjungan(Ctx ctx, Text nomor_kunjungan) const;
  Result GetKelompokClub(Ctx ctx, Text kode_jenis_kelompok) const;
  Result GetKelompokKegiatan(Ctx ctx, Text bulan) const;
  Result GetKelompokPeserta(Ctx ctx, Text edu_id) const;
  Result GetSpesialis(Ctx ctx) const;
  Result GetSpesialisSubSpesialis(Ctx ctx, Text keyword) const;
  Result GetSpesialisSarana(Ctx ctx) const;
  Result GetSpesialisKhusus(Ctx ctx) const;
  Result GetSpesialisRujuk(Ctx ctx, Text kode_sub_spesialis, Text kode_sarana, Text tanggal_rujuk) const;

 private:
  std::shared_ptr<const Client> client_;
};

}  // namespace area::bpjs
