/*
 * Maps the proxy's routes to resource paths of the insurer and passes finished paths to the
 * client. A table row pairs a route with an insurer pattern; InsurerPath fills the pattern with
 * request values, and BPJSService::Get sends the result or refuses when no client was configured.
 */
#include "area/bpjs/service.hpp"

#include "platform/percent.hpp"

namespace area::bpjs {

namespace {

// Built once, on the first call, and shared by later refusals; the language makes that first
// construction thread-safe.
const std::shared_ptr<const platform::AppError>& NotConfigured() {
  static const auto err = platform::NewAppError(
      "VALIDATION_ERROR", "BPJS PCare is not configured. Set BPJS_PCARE_ENABLED=true and provide credentials.", 422);
  return err;
}

}  // namespace

// A name in braces in the insurer's pattern must also stand in the route, since its value is
// looked up there by that name. The exception is {page}, which comes from start and limit.
const std::vector<Operation> kOperations = {
    {"/diagnosa/{keyword}", "diagnosa/{keyword}/{page}", "keyword required"},
    {"/dokter", "dokter/{page}", ""},
    {"/kesadaran", "kesadaran", ""},
    {"/kunjungan/rujukan/{nomorKunjungan}", "kunjungan/rujukan/{nomorKunjungan}", "nomorKunjungan required"},
    {"/kunjungan/riwayat/{nomorKartu}", "kunjungan/riwayat/{nomorKartu}", "nomorKartu required", true},
    {"/mcu/kunjungan/{nomorKunjungan}", "mcu/kunjungan/{nomorKunjungan}", "nomorKunjungan required"},
    {"/obat/dpho/{keyword}", "obat/dpho/{keyword}/{page}", "keyword required"},
    {"/obat/kunjungan/{nomorKunjungan}", "obat/kunjungan/{nomorKunjungan}", "nomorKunjungan required"},
    {"/pendaftaran/tanggal/{tglDaftar}", "pendaftaran/tanggalDaftar/{tglDaftar}/{page}",
     "tglDaftar required (format: YYYY-MM-DD)"},
    {"/pendaftaran/nomor/{nomorUrut}/tanggal/{tanggalDaftar}",
     "pendaftaran/nomorUrut/{nomorUrut}/tanggalDaftar/{tanggalDaftar}", "nomorUrut and tanggalDaftar required"},
    {"/poli/fktp", "poli/fktp/{page}", ""},
    {"/provider", "provider/{page}", ""},
    {"/tindakan/kode/{keyword}", "tindakan/kodeTkp/{keyword}/{page}", "keyword required"},
    {"/tindakan/kunjungan/{nomorKunjungan}", "tindakan/kunjungan/{nomorKunjungan}", "nomorKunjungan required"},
    {"/kelompok/club/{kodeJenisKelompok}", "kelompok/club/{kodeJenisKelompok}", "kodeJenisKelompok required"},
    {"/kelompok/kegiatan/{bulan}", "kelompok/kegiatan/{bulan}", "bulan required (format: YYYY-MM)"},
    {"/kelompok/peserta/{eduId}", "kelompok/peserta/{eduId}", "eduId required"},
    {"/spesialis", "spesialis", ""},
    {"/spesialis/subspesialis/{keyword}", "spesialis/subspesialis/{keyword}", "keyword required"},
    {"/spesialis/sarana", "spesialis/sarana", ""},
    {"/spesialis/khusus", "spesialis/khusus", ""},
    {"/spesialis/rujuk/{kodeSubSpesialis}/{kodeSarana}/{tanggalRujuk}",
     "spesialis/rujuk/subspesialis/{kodeSubSpesialis}/sarana/{kodeSarana}/tglEstRujuk/{tanggalRujuk}",
     "kodeSubSpesialis, kodeSarana, tanggalRujuk required"},
};

// Copies the text before each brace, then the value for the name inside.
// "diagnosa/{keyword}/{page}" with keyword "A00", start 0 and limit 0 becomes "diagnosa/A00/0/10".
// Each "{" needs its "}", because the loop moves forward by the position of the closing one.
std::string InsurerPath(std::string_view pattern, const std::function<std::string(std::string_view)>& value,
                        int64_t start, int64_t limit) {
  std::string out;
  while (!pattern.empty()) {
    const size_t open = pattern.find('{');
    out.append(pattern.substr(0, open));
    // With no brace left, the substr above has already copied the whole remainder.
    if (open == std::string_view::npos) break;
    const size_t close = pattern.find('}', open);
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    // Written unescaped, since its slash has to separate two segments.
    if (name == "page") {
      out += platform::Cat(start < 0 ? 0 : start, "/", limit <= 0 ? 10 : limit);
    } else {
      out += platform::PercentEncodeSegment(value(name));
    }
    pattern.remove_prefix(close + 1);
  }
  return out;
}

BPJSService::Result BPJSService::Get(const platform::Context& ctx, const std::string& path) const {
  // Must precede the call: client_ is null when the insurer's section is disabled or incomplete.
  if (!client_) return platform::Fail(NotConfigured());
  return client_->Get(ctx, path);
}

}  // namespace area::bpjs
