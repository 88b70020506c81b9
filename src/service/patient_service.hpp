#pragma once
// The rules of the patient register, the visits and the daily queue. Every
// operation works on the records of the caller's health centre; a record of
// another centre answers as a missing one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/request/patient_request.hpp"
#include "dto/request/visit_request.hpp"
#include "dto/response/patient_response.hpp"
#include "dto/response/visit_response.hpp"
#include "model/patient.hpp"
#include "pkg/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace repository {
class PatientRepository;
class MasterRepository;
}  // namespace repository

namespace service {

class PatientService {
 public:
  PatientService(std::shared_ptr<repository::PatientRepository> patientRepo,
                 std::shared_ptr<repository::MasterRepository> masterRepo);

  // ---- patients
  platform::Expected<dto::response::PatientListResponse> ListPatients(
      const platform::Context& ctx, const pagination::Params& params, const platform::Uuid& puskesmas_id,
      const dto::request::PatientListParams& req) const;
  platform::Expected<dto::response::PatientDetailResponse> GetPatientByID(const platform::Context& ctx,
                                                                          const platform::Uuid& id,
                                                                          const platform::Uuid& puskesmas_id) const;
  // The newest patients matching the text; [] at once for a text under 2 bytes.
  platform::Expected<std::vector<dto::response::PatientResponse>> SearchPatients(
      const platform::Context& ctx, const std::string& query, int64_t limit,
      const platform::Uuid& puskesmas_id) const;
  platform::Expected<dto::response::PatientDetailResponse> CreatePatient(
      const platform::Context& ctx, const dto::request::CreatePatientRequest& req,
      const platform::Uuid& puskesmas_id, const platform::Uuid& created_by) const;
  platform::Expected<dto::response::PatientDetailResponse> UpdatePatient(
      const platform::Context& ctx, const dto::request::UpdatePatientRequest& req, const platform::Uuid& id,
      const platform::Uuid& updated_by, const platform::Uuid& puskesmas_id) const;
  platform::Expected<void> DeletePatient(const platform::Context& ctx, const platform::Uuid& id,
                                         const platform::Uuid& deleted_by, const platform::Uuid& puskesmas_id) const;

  // ---- visits
  platform::Expected<dto::response::VisitListResponse> ListVisits(const platform::Context& ctx,
                                                                  const platform::Uuid& puskesmas_id,
                                                                  const pagination::Params& params,
                                                                  const dto::request::VisitListParams& req) const;
  platform::Expected<dto::response::VisitResponse> GetVisitByID(const platform::Context& ctx,
                                                                const platform::Uuid& puskesmas_id,
                                                                const platform::Uuid& id) const;
  // Registers the visit for today (a Sunday moves to the Monday) with its
  // visit number, queue number and queue row.
  platform::Expected<dto::response::VisitResponse> CreateVisit(const platform::Context& ctx,
                                                               const platform::Uuid& puskesmas_id,
                                                               const platform::Uuid& user_id,
                                                               const dto::request::CreateVisitRequest& req) const;
  platform::Expected<dto::response::VisitResponse> UpdateVisit(const platform::Context& ctx,
                                                               const platform::Uuid& puskesmas_id,
                                                               const platform::Uuid& id,
                                                               const platform::Uuid& user_id,
                                                               const dto::request::UpdateVisitRequest& req) const;
  platform::Expected<void> UpdateVisitStatus(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                             const platform::Uuid& id, const platform::Uuid& user_id,
                                             const std::string& status) const;
  platform::Expected<void> CompleteVisit(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                         const platform::Uuid& id, const platform::Uuid& user_id,
                                         const dto::request::CompleteVisitRequest& req) const;

  // ---- daily queue
  // queue_date "YYYY-MM-DD", or empty for the server's local today.
  platform::Expected<std::vector<dto::response::VisitQueueResponse>> ListQueue(
      const platform::Context& ctx, const platform::Uuid& puskesmas_id, const platform::Uuid& poli_id,
      const std::string& queue_date, const std::string& status) const;

 private:
  std::shared_ptr<repository::PatientRepository> patientRepo_;
  std::shared_ptr<repository::MasterRepository> masterRepo_;
};

std::shared_ptr<PatientService> NewPatientService(std::shared_ptr<repository::PatientRepository> patientRepo,
                                                  std::shared_ptr<repository::MasterRepository> masterRepo);

// Copies every present, non-null key of the request onto the patient;
// birth_date only when it reads as YYYY-MM-DD.
void applyUpdatePatientRequest(model::Patient& p, const dto::request::UpdatePatientRequest& req);

// An identifier text as a UUID; absent, empty or malformed text gives none.
std::optional<platform::Uuid> ptrUUID(const std::optional<std::string>& text);

// The day of a visit registered at `now`: a Sunday (in now's zone) becomes
// the Monday at the same clock time; every other day stays.
platform::Time VisitDateFor(const platform::Time& now);

// The clock that visit registration and the daily queue read (the system
// clock in the local zone). Tests set their own; an empty function restores
// the system clock.
void SetClockForTesting(std::function<platform::Time()> now);

}  // namespace service
