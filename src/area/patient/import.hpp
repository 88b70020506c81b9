#pragma once
// The CSV import of patients: each data row of the file is one registration
// through PatientService::CreatePatient, with its duplicate checks, number
// and defaults (but not the form's rules, beside the gender).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "area/patient/records.hpp"
#include "platform/describe.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"

namespace area::patient {

class PatientService;

// The most data rows one file may hold.
inline constexpr size_t kMaxImportRows = 10000;
// Rows registered together: their duplicate checks are one query and their
// inserts one statement.
inline constexpr size_t kImportBatch = 1000;

struct PatientImportResult {
  int64_t imported = 0;
  int64_t failed = 0;
  int64_t total = 0;  // data rows of the file: imported + failed
  // One line per failed row in file order ("Baris 3: NIK already
  // registered"); left out when there is none.
  platform::OmitEmpty<std::optional<std::vector<std::string>>> errors;
};
BOOST_DESCRIBE_STRUCT(PatientImportResult, (), (imported, failed, total, errors))

class PatientImporter {
 public:
  explicit PatientImporter(std::shared_ptr<PatientService> patients);

  // Reads the whole file once to check it (400 "Invalid CSV format: ..." for
  // a fault, 422 for more than kMaxImportRows data rows; nothing stored),
  // then registers its data rows in file order, each as a registration of
  // its own with its own duplicate checks, number and insert (in batches of
  // kImportBatch rows, with the answers one registration after the other
  // gives). The header (first record) is skipped whatever it holds; columns
  // are taken by position.
  platform::Expected<PatientImportResult> ImportPatientsFromCSV(const platform::Actor& a,
                                                                std::string_view content) const;

 private:
  // A data row: its record number (the header is 1), its registration, and
  // the reason it failed (": NIK already registered"), if it did.
  struct ImportRow {
    size_t number = 0;
    std::optional<CreatePatientRequest> req;
    std::optional<std::string> error;
    bool cancelled = false;  // not stored because the request ended
  };
  // Marks the rows at the given positions not stored because the request
  // ended (with the error a single registration would give).
  static void Cancelled(std::vector<ImportRow>& rows, std::span<const size_t> at);
  // Registers the rows at the given positions (all with a request) as one
  // batch; a batch the database fails is split until single rows remain.
  void Register(const platform::Actor& a, std::vector<ImportRow>& rows, std::span<const size_t> at) const;

  std::shared_ptr<PatientService> patients_;
};

}  // namespace area::patient
