/*
 * Builds the relative paths of the FHIR reads and searches and passes requests on to the client.
 * Each search starts with the resource type and a "?", then adds its parameters through one helper
 * that skips empty values and escapes the rest. The service methods take a finished path, or a
 * type and a body, and either refuse with ErrNotConfigured when there is no client or return the
 * client's result unchanged.
 */
#include "area/satusehat/service.hpp"

#include <utility>

#include "area/satusehat/client.hpp"
#include "platform/percent.hpp"

namespace area::satusehat {

const std::shared_ptr<const platform::AppError> ErrNotConfigured = platform::NewAppError(
    "VALIDATION_ERROR",
    "SatuSehat tidak dikonfigurasi. Set SATUSEHAT_ENABLED=true dan berikan client_id, client_secret.", 422);

namespace {

// "name=value&" for a non-empty value, the prefix written as it is.
void Pair(std::string& out, std::string_view name, std::string_view prefix, std::string_view value) {
  // Nothing is written, not even the prefix, so an unset patient never becomes "subject=Patient/".
  if (value.empty()) return;
  out.append(name).push_back('=');
  // Each pair ends in "&", the last one too: a patient of 7 alone gives
  // "MedicationRequest?subject=Patient/7&".
  out.append(prefix).append(platform::PercentEncodeQuery(value)).push_back('&');
}

// An encounter without a "/" is named by its id alone: Encounter/<id>.
std::string_view EncounterPrefix(std::string_view encounter) {
  // "12" goes out as "Encounter/12", while a value that already holds a "/" gets no second prefix.
  return encounter.find('/') == std::string_view::npos ? "Encounter/" : "";
}

}  // namespace

std::string ReadPath(std::string_view type, std::string_view id) {
  return std::string(type) + "/" + platform::PercentEncodeSegment(id);
}

std::string SearchPatientPath(std::string_view identifier, std::string_view name) {
  std::string out = "Patient?";
  Pair(out, "identifier", "", identifier);
  Pair(out, "name", "", name);
  return out;
}

std::string HealthcareServicePath(std::string_view id, std::string_view specialty) {
  // An id wins: the specialty is then ignored.
  if (!id.empty()) return ReadPath("HealthcareService", id);
  if (specialty.empty()) return "HealthcareService";
  return "HealthcareService?specialty=" + platform::PercentEncodeQuery(specialty);
}

std::string SearchRequestPath(std::string_view type, std::string_view patient, std::string_view encounter,
                              std::string_view authoredon) {
  std::string out = std::string(type) + "?";
  Pair(out, "subject", "Patient/", patient);
  Pair(out, "encounter", EncounterPrefix(encounter), encounter);
  Pair(out, "authoredon", "", authoredon);
  return out;
}

std::string SearchDiagnosticReportPath(std::string_view patient, std::string_view encounter, std::string_view subject) {
  std::string out = "DiagnosticReport?";
  Pair(out, "subject", "Patient/", patient);
  Pair(out, "encounter", EncounterPrefix(encounter), encounter);
  // This subject goes out without a prefix, beside the one made from patient; with both set the
  // query holds "subject" twice.
  Pair(out, "subject", "", subject);
  return out;
}

std::string SearchImagingStudyPath(std::string_view patient, std::string_view encounter) {
  std::string out = "ImagingStudy?";
  Pair(out, "patient", "Patient/", patient);
  Pair(out, "encounter", EncounterPrefix(encounter), encounter);
  return out;
}

SatuSehatService::SatuSehatService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

platform::Expected<std::string> SatuSehatService::Get(const platform::Context& ctx, const std::string& path) const {
  if (!client_) return platform::Fail(ErrNotConfigured);
  return client_->Get(ctx, path);
}

platform::Expected<std::string> SatuSehatService::Create(const platform::Context& ctx, const std::string& type,
                                                         const std::string& body) const {
  if (!client_) return platform::Fail(ErrNotConfigured);
  return client_->Post(ctx, type, body);
}

}  // namespace area::satusehat
