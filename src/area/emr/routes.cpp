// The medical record of a visit and its lists under /emr, codes
// medical_records:read|write (the deletes also demand write).
#include <memory>

#include "area/emr/repository.hpp"
#include "area/emr/service.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/area.hpp"

namespace area::emr {

namespace {

using platform::Actor;
using platform::Scope;
using RecordId = kit::Id<"Invalid medical record ID">;
using DiagnosisId = kit::Id<"Invalid diagnosis ID">;
using ProcedureId = kit::Id<"Invalid procedure ID">;
using CertificateId = kit::Id<"Invalid medical certificate ID">;

}  // namespace

// Builds one EMRService over one repository and the visits face, with the area's connection pool
// shared among them. Each handler captures svc by value, so the routes keep the service alive
// after Register returns. The reads and the deletes take a Scope; the other writes take an Actor,
// which the service hands on to the repository with the row.
void Register(kit::Area& a) {
  auto svc = std::make_shared<EMRService>(std::make_shared<EMRRepository>(a.handles.pool),
                                          visit::NewVisits(a.handles.pool), a.handles.pool);
  auto g = a.Staff("/emr", "medical_records");

  g.Get("/medical-records", kit::OK{"Medical record retrieved"},
        [svc](const Scope& s, kit::Required<"visit_id"> visit) -> kit::Result<MedicalRecordResponse> {
          // The ID arrives as query text, so it is parsed here and a malformed one is refused
          // before the service runs. A well-formed ID of a visit without a record goes on and gets
          // the service's 404.
          auto id = platform::Uuid::Parse(*visit);
          if (!id) return kit::BadRequest("Invalid visit ID");
          return svc->GetMedicalRecordByVisitID(s, *id);
        });
  g.Get("/medical-records/{id}", kit::OK{"Medical record retrieved"},
        [svc](const Scope& s, RecordId id) { return svc->GetMedicalRecordByID(s, id); });
  // One POST both creates and replaces: a second save for the same visit changes its record. Hence
  // the answer is OK, where the POSTs that add a new row answer Created.
  g.Post("/medical-records", kit::OK{"Medical record saved"},
         [svc](const Actor& a, const kit::Body<CreateMedicalRecordRequest>& req) {
           return svc->CreateOrUpdateMedicalRecord(a, *req);
         });
  g.Put("/medical-records/{id}", kit::OK{"Medical record updated"},
        [svc](const Actor& a, RecordId id, const kit::Body<UpdateMedicalRecordRequest>& req) {
          return svc->UpdateMedicalRecord(a, id, *req);
        });
  g.Post("/medical-records/{id}/sign", kit::Done{"Medical record signed"},
         [svc](const Actor& a, RecordId id) { return svc->SignMedicalRecord(a, id); });

  g.Post("/vital-signs", kit::Created{"Vital signs recorded"},
         [svc](const Actor& a, const kit::Body<CreateVitalSignRequest>& req) { return svc->CreateVitalSign(a, *req); });
  g.Get("/vital-signs", kit::OK{"Vital signs retrieved"},
        [svc](const Scope& s, kit::Required<"visit_id"> visit) -> kit::Result<std::vector<VitalSignResponse>> {
          auto id = platform::Uuid::Parse(*visit);
          if (!id) return kit::BadRequest("Invalid visit ID");
          return svc->GetVitalSignsByVisitID(s, *id);
        });
  g.Post("/diagnoses", kit::Created{"Diagnosis added"},
         [svc](const Actor& a, const kit::Body<CreateDiagnosisRequest>& req) { return svc->CreateDiagnosis(a, *req); });
  // The service gives no value on success, hence NoContent. An ID for which the centre has no
  // diagnosis becomes a 404.
  g.Delete("/diagnoses/{id}", kit::NoContent{}, [svc](const Scope& s, DiagnosisId id) {
     return svc->DeleteDiagnosis(s, id);
   }).Code("medical_records:write");
  g.Post("/prescriptions", kit::Created{"Prescription created"},
         [svc](const Actor& a, const kit::Body<CreatePrescriptionRequest>& req) -> kit::Result<PrescriptionResponse> {
           auto created = svc->CreatePrescription(a, *req);
           // The error is recognised by address, not by its text, so this works as long as the
           // service fails with the shared ErrRecordOfAnotherVisit object itself. It is turned
           // into an error on the field medical_record_id; other failures go out as they are.
           if (!created && created.error().App() == ErrRecordOfAnotherVisit.get()) {
             return platform::Fail(
                 platform::NewFieldError("medical_record_id", "visit", ErrRecordOfAnotherVisit->message));
           }
           return created;
         });
  g.Get("/prescriptions", kit::OK{"Prescriptions retrieved"},
        [svc](const Scope& s, const kit::Query& q) -> kit::Result<std::vector<PrescriptionResponse>> {
          const std::string visit = q.Get("visit_id");
          // A visit_id takes precedence: with visit_id and status=draft both sent, the visit's
          // prescriptions are listed whatever their status, and the date is ignored too. An empty
          // visit_id counts as absent and leads to the centre's list.
          if (visit.empty()) return svc->ListPrescriptions(s, q.Get("status"), q.Get("date"));
          auto id = platform::Uuid::Parse(visit);
          if (!id) return kit::BadRequest("Invalid visit ID");
          return svc->GetPrescriptionsByVisitID(s, *id);
        });
  g.Post("/procedures", kit::Created{"Procedure added"},
         [svc](const Actor& a, const kit::Body<CreateProcedureRequest>& req) { return svc->CreateProcedure(a, *req); });
  g.Get(
      "/procedures", kit::OK{"Procedures retrieved"},
      [svc](const Scope& s, kit::Required<"medical_record_id"> record) -> kit::Result<std::vector<ProcedureResponse>> {
        // A well-formed ID that is no record of the centre gives an empty list, not a 404, as the
        // service does not look the record up first.
        auto id = platform::Uuid::Parse(*record);
        if (!id) return kit::BadRequest("Invalid medical record ID");
        return svc->GetProceduresByMedicalRecordID(s, *id);
      });
  g.Delete("/procedures/{id}", kit::NoContent{}, [svc](const Scope& s, ProcedureId id) {
     return svc->DeleteProcedure(s, id);
   }).Code("medical_records:write");
  g.Post("/medical-certificates", kit::Created{"Medical certificate created"},
         [svc](const Actor& a, const kit::Body<CreateMedicalCertificateRequest>& req) {
           return svc->CreateMedicalCertificate(a, *req);
         });
  g.Get("/medical-certificates", kit::OK{"Medical certificates retrieved"},
        [svc](const Scope& s, kit::Required<"visit_id"> visit) -> kit::Result<std::vector<MedicalCertificateResponse>> {
          auto id = platform::Uuid::Parse(*visit);
          if (!id) return kit::BadRequest("Invalid visit ID");
          return svc->GetMedicalCertificatesByVisitID(s, *id);
        });
  g.Delete("/medical-certificates/{id}", kit::NoContent{}, [svc](const Scope& s, CertificateId id) {
     // The certificate's visit is not looked up; the centre in the scope decides whether the row
     // may go.
     return svc->DeleteMedicalCertificate(s, id);
   }).Code("medical_records:write");
}

}  // namespace area::emr
