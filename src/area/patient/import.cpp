#include "area/patient/import.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <utility>

#include "area/patient/csv.hpp"
#include "area/patient/records.hpp"
#include "area/patient/service.hpp"
#include "platform/log/log.hpp"
#include "platform/utf8.hpp"
#include "platform/validator/validator.hpp"

namespace area::patient {

using platform::Expected;
using platform::Fail;
namespace log = platform::log;

namespace {

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The column at a position (from 0), trimmed; absent when missing or empty.
std::optional<std::string> Column(const std::vector<std::string>& fields, size_t at) {
  if (at >= fields.size()) return std::nullopt;
  std::string v = Trim(fields[at]);
  if (v.empty()) return std::nullopt;
  return v;
}

std::string GenderOf(const std::string& lowered) {
  if (lowered == "l" || lowered == "male" || lowered == "laki-laki") return "male";
  if (lowered == "p" || lowered == "female" || lowered == "perempuan") return "female";
  return lowered;
}

// A text the register can store as sent: no NUL (the database would cut the
// text there) and valid UTF-8 (the database refuses anything else).
bool Storable(const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const std::string& f) {
    return f.find('\0') == std::string::npos && platform::IsValidUtf8(f);
  });
}

// The registration of one data row, or the reason it has none.
std::expected<CreatePatientRequest, std::string> RequestOf(const std::vector<std::string>& fields) {
  if (fields.empty() || !Storable(fields)) return std::unexpected(": Kolom tidak valid");
  CreatePatientRequest req;
  req.full_name = Trim(fields[0]);
  if (req.full_name.empty()) return std::unexpected(": Nama lengkap wajib diisi");
  req.nik = Column(fields, 1);
  if (auto birth = Column(fields, 2)) req.birth_date = kit::DateText{*birth, platform::Date::Parse(*birth)};
  if (auto gender = Column(fields, 3)) {
    req.gender = GenderOf(Lower(*gender));
    // The one rule of the form the import keeps: the register knows two genders.
    if (*req.gender != "male" && *req.gender != "female")
      return std::unexpected(": " + validator::GetErrorMessage("oneof", "gender", "male female"));
  }
  req.phone = Column(fields, 4);
  req.address = Column(fields, 5);
  req.bpjs_number = Column(fields, 6);
  if (auto insurance = Column(fields, 7)) {
    std::string v = Lower(*insurance);
    if (v == "bpjs" || v == "private" || v == "corporate" || v == "none") req.insurance_type = std::move(v);
  }
  return req;
}

}  // namespace

void PatientImporter::Cancelled(std::vector<ImportRow>& rows, std::span<const size_t> at) {
  for (size_t i : at) {
    // The answer a single row's registration gives on an ended request.
    rows[i].error = ": " + platform::ErrInternal->message;
    rows[i].cancelled = true;
  }
}

PatientImporter::PatientImporter(std::shared_ptr<PatientService> patients) : patients_(std::move(patients)) {}

void PatientImporter::Register(const platform::Actor& a, std::vector<ImportRow>& rows,
                               std::span<const size_t> at) const {
  std::vector<const CreatePatientRequest*> reqs;
  reqs.reserve(at.size());
  for (size_t i : at) reqs.push_back(&*rows[i].req);
  auto outcomes = patients_->CreatePatients(a, reqs);
  if (outcomes) {
    for (size_t k = 0; k < at.size(); ++k)
      if ((*outcomes)[k]) rows[at[k]].error = ": " + *(*outcomes)[k];
    return;
  }
  // The batch stored nothing. When the database refused a statement (a row
  // it cannot store, a number a simultaneous registration took), its halves
  // are registered again, down to single rows, which register as the form
  // does and fail on their own. When it did not answer, the rows go one by
  // one at once. When the request is over, none goes: the rows are not
  // stored, and the import's one line says so (ImportPatientsFromCSV), not
  // a line per row.
  if (a.ctx.Over()) {
    Cancelled(rows, at);
    return;
  }
  if (at.size() > 1 && !outcomes.error().SqlState().empty()) {
    Register(a, rows, at.first(at.size() / 2));
    Register(a, rows, at.subspan(at.size() / 2));
    return;
  }
  for (size_t k = 0; k < at.size(); ++k) {
    if (a.ctx.Over()) {
      Cancelled(rows, at.subspan(k));
      return;
    }
    const size_t i = at[k];
    auto created = patients_->CreatePatient(a, *rows[i].req);
    if (!created) {
      const platform::Error& e = created.error();
      rows[i].error = platform::Cat(": ", e.App() ? e.App()->message : e.Text());
    }
  }
}

Expected<PatientImportResult> PatientImporter::ImportPatientsFromCSV(const platform::Actor& a,
                                                                     std::string_view content) const {
  std::vector<std::string> fields;
  // First the whole file: a fault anywhere, or too many rows, stores nothing.
  size_t records = 0;
  {
    CsvReader check(content);
    while (true) {
      auto more = check.Next(fields);
      if (!more) return Fail(platform::NewAppError("BAD_REQUEST", "Invalid CSV format: " + more.error().Text(), 400));
      if (!*more) break;
      ++records;
    }
  }
  PatientImportResult result;
  if (records < 2) return result;
  if (records - 1 > kMaxImportRows)
    return Fail(platform::NewValidationError(
        platform::Cat("The file holds ", records - 1, " data rows; at most ", kMaxImportRows, " are imported")));
  result.total = static_cast<int64_t>(records - 1);

  // Every data row's registration, or the reason it has none.
  std::vector<ImportRow> rows;
  rows.reserve(records - 1);
  CsvReader reader(content);
  (void)reader.Next(fields);  // the header
  for (size_t row = 2; row <= records; ++row) {
    if (auto more = reader.Next(fields); !more || !*more) break;  // read once already
    auto req = RequestOf(fields);
    if (req) {
      rows.push_back({row, std::move(*req), std::nullopt});
    } else {
      rows.push_back({row, std::nullopt, req.error()});
    }
  }
  std::vector<size_t> pending;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].req) pending.push_back(i);
  for (size_t start = 0; start < pending.size(); start += kImportBatch) {
    const size_t end = std::min(pending.size(), start + kImportBatch);
    const auto batch = std::span<const size_t>(pending).subspan(start, end - start);
    if (a.ctx.Over()) {
      Cancelled(rows, batch);
    } else {
      Register(a, rows, batch);
    }
  }

  std::vector<std::string> errors;
  for (const ImportRow& r : rows) {
    if (!r.error) {
      ++result.imported;
      continue;
    }
    errors.push_back(platform::Cat("Baris ", r.number, *r.error));
    ++result.failed;
  }
  if (!errors.empty()) result.errors = std::move(errors);
  const auto cancelled =
      static_cast<int64_t>(std::count_if(rows.begin(), rows.end(), [](const ImportRow& r) { return r.cancelled; }));
  if (cancelled > 0) {
    log::Warn()
        .Str("error", a.ctx.Done() ? a.ctx.Err() : std::string("context canceled"))
        .Int("total", result.total)
        .Int("imported", result.imported)
        .Int("failed", result.failed)
        .Int("not_stored", cancelled)
        .Msg("Patient import cancelled");
  }
  return result;
}

}  // namespace area::patient
