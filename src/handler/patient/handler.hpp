/*
 * Declares the handler class whose methods each answer one route, and the factory that builds it.
 * All methods share the same signature, writing their answer to the response writer and returning
 * nothing. The object holds just a service and a validator, so nothing about a request is kept
 * between calls.
 */
#pragma once
// HTTP handlers of the patient register, the visits and the daily queue.
#include <memory>

#include "platform/http/http.hpp"

namespace service {
// A forward declaration is enough for a shared_ptr member and keeps the service's header out of
// files that include this one.
class PatientService;
}
namespace validator {
class Validator;
}

namespace handler::patient {

// Its members are set once in the constructor, and no handler reassigns them.
class Handler {
 public:
  Handler(std::shared_ptr<service::PatientService> patientService, const validator::Validator* validator);

  // GET /patients?page=&per_page=&search=&gender=&insurance=&sort_by=&sort_order=
  void ListPatients(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /patients/search?q=&limit=
  void SearchPatients(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /patients/{id}
  void GetPatient(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /patients
  void CreatePatient(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /patients/{id}
  void UpdatePatient(platform::http::ResponseWriter& w, platform::http::Request& r);
  // DELETE /patients/{id}
  void DeletePatient(platform::http::ResponseWriter& w, platform::http::Request& r);

  // GET /visits?page=&per_page=&patient_id=&poli_id=&visit_date=&status=&date_from=&date_to=&sort_by=&sort_order=
  void ListVisits(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /visits/{id}
  void GetVisit(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /visits
  void CreateVisit(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /visits/{id}
  void UpdateVisit(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /visits/{id}/status
  void UpdateVisitStatus(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /visits/{id}/complete
  void CompleteVisit(platform::http::ResponseWriter& w, platform::http::Request& r);

  // GET /queue?poli_id=&queue_date=&status=
  void ListQueue(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // Shared ownership keeps the service alive for as long as the handler exists.
  std::shared_ptr<service::PatientService> patientService_;
  // Not owned: whoever creates the handler must keep the validator alive longer, and it must not
  // be null.
  const validator::Validator* validator_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::PatientService> patientService,
                                    const validator::Validator* validator);

}  // namespace handler::patient
