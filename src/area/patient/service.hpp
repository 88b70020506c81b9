#pragma once
// The rules of the patient register: numbers, duplicates of NIK and BPJS
// number, soft deletion. Everything keeps to the caller's centre.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/patient/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::patient {

class PatientRepository;

class PatientService {
 public:
  explicit PatientService(std::shared_ptr<PatientRepository> repo);

  platform::Expected<pagination::Page<std::vector<PatientResponse>>> ListPatients(const platform::Scope& s,
                                                                                  const pagination::Params& params,
                                                                                  const ListFilter& filter) const;
  // The newest patients matching the text; [] at once for a text under 2 bytes.
  platform::Expected<std::vector<PatientResponse>> SearchPatients(const platform::Scope& s, const std::string& query,
                                                                  int64_t limit) const;
  platform::Expected<PatientDetailResponse> GetPatient(const platform::Scope& s, const platform::Uuid& id) const;
  // 409 for a NIK or BPJS number another living patient of the centre holds.
  platform::Expected<PatientDetailResponse> CreatePatient(const platform::Actor& a,
                                                          const CreatePatientRequest& req) const;
  // The registrations of the requests, in their order, with the answers
  // CreatePatient would give them one after another: for each, empty when it
  // was registered, else its failure's message. The duplicate checks are
  // one query and the inserts one statement, so a request sees the numbers
  // of those before it. Fails as a whole, registering none, when the
  // database fails.
  platform::Expected<std::vector<std::optional<std::string>>> CreatePatients(
      const platform::Actor& a, const std::vector<const CreatePatientRequest*>& reqs) const;
  // Copies every present, non-null key of the request onto the patient;
  // birth_date only when it reads as YYYY-MM-DD.
  platform::Expected<PatientDetailResponse> UpdatePatient(const platform::Actor& a, const platform::Uuid& id,
                                                          const UpdatePatientRequest& req) const;
  platform::Expected<void> DeletePatient(const platform::Actor& a, const platform::Uuid& id) const;

 private:
  std::shared_ptr<PatientRepository> repo_;
};

}  // namespace area::patient
