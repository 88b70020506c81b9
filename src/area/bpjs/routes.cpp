// Read-only proxy of the national insurer's primary-care service under
// /bpjs/pcare (code bpjs:read). A success is the insurer's JSON re-encoded,
// not the envelope; refusals and failures use the envelope.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "area/bpjs/client.hpp"
#include "area/bpjs/service.hpp"
#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/response/response.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace area::bpjs {

namespace {

namespace log = platform::log;
using platform::http::Request;
using platform::http::ResponseWriter;

// A query value as a decimal whole number with an optional sign: absent or
// unparsable is 0, beyond the 64-bit range the nearest bound.
int64_t QueryInt(const Request& r, std::string_view name) {
  std::string v = r.Query(name);
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || mag > kMax + (neg ? 1 : 0))
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (neg) return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

// The insurer's JSON re-encoded (sorted members, numbers as doubles) and a
// newline, or the bytes as they came when they are not one JSON value.
void WriteJSON(ResponseWriter& w, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  std::string out;
  if (platform::json::AppendSorted(out, body)) {
    out.push_back('\n');
  } else {
    out = std::move(body);
  }
  w.WriteHeader(200);
  w.WriteOwned(std::move(out));
}

void Reply(ResponseWriter& w, BPJSService::Result res) {
  if (!res) {
    if (!res.error().App()) log::Error().Err(res.error()).Msg("BPJS PCare call failed");
    response::HandleError(w, res.error());
    return;
  }
  // An error status of the insurer is no success: its status goes back,
  // and to the log with the body's size; not the body, which may name the
  // member asked about.
  if (res->status < 200 || res->status > 299) {
    log::Warn()
        .Int("status", res->status)
        .Uint("body_bytes", res->body.size())
        .Msg("BPJS PCare answered with an error status");
    response::Error e;
    e.code = "BPJS_STATUS";
    e.message = std::to_string(res->status);
    response::Err(w, 502, "BPJS service error", {e});
    return;
  }
  WriteJSON(w, std::move(res->body));
}

using Svc = std::shared_ptr<const BPJSService>;

// A route of values from the path: 400 with the message when one is empty.
template <class Call>
void PathRoute(kit::Section& g, std::string path, std::initializer_list<const char*> names, std::string message,
               Call call) {
  std::vector<std::string> keys(names.begin(), names.end());
  g.Raw("GET", std::move(path), [keys, message, call](ResponseWriter& w, Request& r) {
    std::vector<std::string> values;
    for (const auto& k : keys) {
      values.push_back(r.Param(k));
      if (values.back().empty()) return response::BadRequest(w, message);
    }
    Reply(w, call(r, values));
  });
}

}  // namespace

void Register(kit::Area& a) {
  const config::BPJSPCareConfig& c = a.handles.config.BPJSPCare;
  std::shared_ptr<const Client> client;
  if (c.Enabled && !c.ConsID.empty() && !c.SecretKey.empty()) client = std::make_shared<const Client>(c);
  Svc svc = std::make_shared<const BPJSService>(client);
  auto g = a.Staff("/bpjs/pcare", "bpjs");

  // The keyword of the query wins over the path's; /peserta has none of its own.
  auto peserta = [svc](ResponseWriter& w, Request& r) {
    std::string keyword = r.Query("keyword");
    if (keyword.empty()) keyword = r.Param("keyword");
    if (keyword.empty()) return response::BadRequest(w, "keyword required");
    Reply(w, svc->GetPeserta(r.Ctx(), r.Query("jenis_kartu"), keyword));
  };
  g.Raw("GET", "/peserta", peserta);
  g.Raw("GET", "/peserta/{keyword}", peserta);

  using V = const std::vector<std::string>&;
  auto start = [](const Request& r) { return QueryInt(r, "start"); };
  auto limit = [](const Request& r) { return QueryInt(r, "limit"); };

  PathRoute(g, "/diagnosa/{keyword}", {"keyword"}, "keyword required",
            [=](Request& r, V v) { return svc->GetDiagnosa(r.Ctx(), v[0], start(r), limit(r)); });
  g.Raw("GET", "/dokter",
        [=](ResponseWriter& w, Request& r) { Reply(w, svc->GetDokter(r.Ctx(), start(r), limit(r))); });
  g.Raw("GET", "/kesadaran", [svc](ResponseWriter& w, Request& r) { Reply(w, svc->GetKesadaran(r.Ctx())); });
  PathRoute(g, "/kunjungan/rujukan/{nomorKunjungan}", {"nomorKunjungan"}, "nomorKunjungan required",
            [svc](Request& r, V v) { return svc->GetKunjunganRujukan(r.Ctx(), v[0]); });
  PathRoute(g, "/kunjungan/riwayat/{nomorKartu}", {"nomorKartu"}, "nomorKartu required",
            [svc](Request& r, V v) { return svc->GetKunjunganRiwayat(r.Ctx(), v[0]); });
  PathRoute(g, "/mcu/kunjungan/{nomorKunjungan}", {"nomorKunjungan"}, "nomorKunjungan required",
            [svc](Request& r, V v) { return svc->GetMcu(r.Ctx(), v[0]); });
  PathRoute(g, "/obat/dpho/{keyword}", {"keyword"}, "keyword required",
            [=](Request& r, V v) { return svc->GetObatDpho(r.Ctx(), v[0], start(r), limit(r)); });
  PathRoute(g, "/obat/kunjungan/{nomorKunjungan}", {"nomorKunjungan"}, "nomorKunjungan required",
            [svc](Request& r, V v) { return svc->GetObatKunjungan(r.Ctx(), v[0]); });
  PathRoute(g, "/pendaftaran/tanggal/{tglDaftar}", {"tglDaftar"}, "tglDaftar required (format: YYYY-MM-DD)",
            [=](Request& r, V v) { return svc->GetPendaftaranTanggal(r.Ctx(), v[0], start(r), limit(r)); });
  PathRoute(g, "/pendaftaran/nomor/{nomorUrut}/tanggal/{tanggalDaftar}", {"nomorUrut", "tanggalDaftar"},
            "nomorUrut and tanggalDaftar required",
            [svc](Request& r, V v) { return svc->GetPendaftaranNomorUrut(r.Ctx(), v[0], v[1]); });
  g.Raw("GET", "/poli/fktp",
        [=](ResponseWriter& w, Request& r) { Reply(w, svc->GetPoliFktp(r.Ctx(), start(r), limit(r))); });
  g.Raw("GET", "/provider",
        [=](ResponseWriter& w, Request& r) { Reply(w, svc->GetProvider(r.Ctx(), start(r), limit(r))); });
  PathRoute(g, "/tindakan/kode/{keyword}", {"keyword"}, "keyword required",
            [=](Request& r, V v) { return svc->GetTindakanKodeTkp(r.Ctx(), v[0], start(r), limit(r)); });
  PathRoute(g, "/tindakan/kunjungan/{nomorKunjungan}", {"nomorKunjungan"}, "nomorKunjungan required",
            [svc](Request& r, V v) { return svc->GetTindakanKunjungan(r.Ctx(), v[0]); });
  PathRoute(g, "/kelompok/club/{kodeJenisKelompok}", {"kodeJenisKelompok"}, "kodeJenisKelompok required",
            [svc](Request& r, V v) { return svc->GetKelompokClub(r.Ctx(), v[0]); });
  PathRoute(g, "/kelompok/kegiatan/{bulan}", {"bulan"}, "bulan required (format: YYYY-MM)",
            [svc](Request& r, V v) { return svc->GetKelompokKegiatan(r.Ctx(), v[0]); });
  PathRoute(g, "/kelompok/peserta/{eduId}", {"eduId"}, "eduId required",
            [svc](Request& r, V v) { return svc->GetKelompokPeserta(r.Ctx(), v[0]); });
  g.Raw("GET", "/spesialis", [svc](ResponseWriter& w, Request& r) { Reply(w, svc->GetSpesialis(r.Ctx())); });
  PathRoute(g, "/spesialis/subspesialis/{keyword}", {"keyword"}, "keyword required",
            [svc](Request& r, V v) { return svc->GetSpesialisSubSpesialis(r.Ctx(), v[0]); });
  g.Raw("GET", "/spesialis/sarana",
        [svc](ResponseWriter& w, Request& r) { Reply(w, svc->GetSpesialisSarana(r.Ctx())); });
  g.Raw("GET", "/spesialis/khusus",
        [svc](ResponseWriter& w, Request& r) { Reply(w, svc->GetSpesialisKhusus(r.Ctx())); });
  PathRoute(g, "/spesialis/rujuk/{kodeSubSpesialis}/{kodeSarana}/{tanggalRujuk}",
            {"kodeSubSpesialis", "kodeSarana", "tanggalRujuk"}, "kodeSubSpesialis, kodeSarana, tanggalRujuk required",
            [svc](Request& r, V v) { return svc->GetSpesialisRujuk(r.Ctx(), v[0], v[1], v[2]); });
}

}  // namespace area::bpjs
