// The patient register under /patients.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "area/patient/import.hpp"
#include "area/patient/repository.hpp"
#include "area/patient/service.hpp"
#include "frame/kit/area.hpp"
#include "frame/kit/number.hpp"
#include "platform/multipart.hpp"

namespace area::patient {

namespace {

using platform::Actor;
using platform::Scope;
using PatientId = kit::Id<"Invalid patient ID">;

// The import's time limit: it registers up to 10,000 rows of a file in one
// request, and this is a slow machine's time for them, so that its answer
// always counts what was stored (the general limit, the write time-out,
// applies when it is longer).
constexpr std::chrono::seconds kImportTimeLimit{120};

// The quick search's limit: 20 unless a whole number from 1 to 50.
int64_t SearchLimit(const std::string& text) {
  auto v = kit::WholeNumber(text);
  return v && *v >= 1 && *v <= 50 ? *v : 20;
}

// The CSV file of an import: the file part "file" of a multipart form, a
// view into the body (which the listener has held to the upload limit).
struct ImportFile {
  std::string_view content;

  static kit::Result<ImportFile> From(const kit::Request& r) {
    auto form = platform::multipart::ParseFormData(r.Header("Content-Type"), r.Body());
    if (!form) return kit::BadRequest("Invalid form or file too large");
    const platform::multipart::Part* part = form->File("file");
    if (!part) return kit::BadRequest("File is required");
    return ImportFile{part->data};
  }
};

}  // namespace

void Register(kit::Area& a) {
  auto svc = std::make_shared<PatientService>(std::make_shared<PatientRepository>(a.handles.pool));
  auto importer = std::make_shared<PatientImporter>(svc);
  auto g = a.Staff("/patients", "patients");

  g.Get("/", kit::OK{"Patients retrieved successfully"},
        [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
          return svc->ListPatients(
              s, p, {q.Get("search"), q.Get("gender"), q.Get("insurance"), q.Get("sort_by"), q.Get("sort_order")});
        });
  g.Get("/search", kit::OK{"Patients retrieved"}, [svc](const Scope& s, const kit::Query& q) {
    return svc->SearchPatients(s, q.Get("q"), SearchLimit(q.Get("limit")));
  });
  g.Post(
       "/import", kit::OK{"Import completed"},
       [importer](const Actor& a, const ImportFile& file) { return importer->ImportPatientsFromCSV(a, file.content); })
      .Upload()
      .TimeLimit(kImportTimeLimit);
  // The path is read before the caller.
  g.Get("/{id}", kit::OK{"Patient retrieved successfully"},
        [svc](PatientId id, const Scope& s) { return svc->GetPatient(s, id); });
  g.Post("/", kit::Created{"Patient created successfully"},
         [svc](const Actor& a, const kit::Body<CreatePatientRequest>& req) { return svc->CreatePatient(a, *req); });
  g.Put("/{id}", kit::OK{"Patient updated successfully"},
        [svc](const Actor& a, PatientId id, const kit::Body<UpdatePatientRequest>& req) {
          return svc->UpdatePatient(a, id, *req);
        });
  g.Delete("/{id}", kit::NoContent{}, [svc](const Actor& a, PatientId id) { return svc->DeletePatient(a, id); });
}

}  // namespace area::patient
