#pragma once
// The pass-through to the national platform: one operation per resource and
// action, each composing the platform path with the caller's values escaped
// so that they stay one path segment or one query value.
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace area::satusehat {

class Client;

// The refusal of every operation while the platform is not configured.
extern const std::shared_ptr<const platform::AppError> ErrNotConfigured;

// The values are escaped by platform::PercentEncodeSegment as one path
// segment (a segment of dots alone too, so that it cannot climb out of the
// resource type) and by platform::PercentEncodeQuery as one query value.

// The platform paths, relative to the FHIR base.
std::string ReadPath(std::string_view type, std::string_view id);
std::string SearchPatientPath(std::string_view identifier, std::string_view name);
std::string HealthcareServicePath(std::string_view id, std::string_view specialty);
// MedicationRequest and ServiceRequest: subject (patient), encounter, authoredon.
std::string SearchRequestPath(std::string_view type, std::string_view patient, std::string_view encounter,
                              std::string_view authoredon);
std::string SearchDiagnosticReportPath(std::string_view patient, std::string_view encounter, std::string_view subject);
std::string SearchImagingStudyPath(std::string_view patient, std::string_view encounter);

class SatuSehatService {
 public:
  // client is null when the platform is not configured.
  explicit SatuSehatService(std::shared_ptr<Client> client);

  platform::Expected<std::string> Get(const platform::Context& ctx, const std::string& path) const;
  // Sends the JSON text to the resource type's path.
  platform::Expected<std::string> Create(const platform::Context& ctx, const std::string& type,
                                         const std::string& body) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace area::satusehat
