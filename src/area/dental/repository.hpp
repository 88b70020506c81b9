#pragma once
// The dental charts in PostgreSQL. Every read keeps to the scope's centre:
// a chart by its own column, a tooth, condition or restoration through the
// chart of its tooth.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/dental/records.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
class Tx;
}  // namespace platform::db

namespace area::dental {

// A tooth of the centre with its chart's visit.
struct ToothInChart {
  Tooth tooth;
  platform::Uuid visit_id;
};

// The metadata of a dental audit entry, {"details": details}, in the text
// the entries have always been stored with (json_build_object's).
platform::RawJson AuditDetails(std::string_view details);

class DentalRepository {
 public:
  explicit DentalRepository(std::shared_ptr<platform::db::Pool> pool);

  // The chart (without teeth) with its joined names and counts.
  platform::Expected<std::optional<Odontogram>> GetByID(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<std::optional<Odontogram>> GetByVisitID(const platform::Scope& s,
                                                             const platform::Uuid& visit_id) const;
  // One page of a patient's charts, newest examination first, and their count.
  platform::Expected<std::pair<std::vector<Odontogram>, int64_t>> GetByPatientID(const platform::Scope& s,
                                                                                 const platform::Uuid& patient_id,
                                                                                 int64_t limit, int64_t offset) const;
  // Creates the visit's chart with its 52 teeth in one transaction, unless
  // the visit has one already (a simultaneous first read made it: the
  // unique visit index decides). False when the centre has no such visit,
  // or its patient is deleted (held meanwhile: visit::HoldVisit).
  platform::Expected<bool> CreateForVisit(const platform::Scope& s, const platform::Uuid& visit_id) const;
  // Fills the teeth of the charts, each with its active conditions and all
  // its restorations (newest first): three statements for any number of charts.
  platform::Expected<void> LoadTeeth(const platform::Context& ctx, std::vector<Odontogram*> charts) const;

  // Writes the chart's general data; false when the centre has no such chart.
  platform::Expected<bool> Update(platform::db::Tx& tx, const platform::Scope& s, const Odontogram& o) const;
  // Whether the user is a staff member (not deleted) of the centre; the
  // account is held (FOR SHARE) for the rest of the transaction.
  platform::Expected<bool> IsUserOfCentre(platform::db::Tx& tx, const platform::Scope& s,
                                          const platform::Uuid& user_id) const;

  platform::Expected<std::optional<ToothInChart>> GetToothByID(const platform::Scope& s,
                                                               const platform::Uuid& id) const;
  platform::Expected<void> UpdateTooth(const platform::Context& ctx, const Tooth& t) const;

  platform::Expected<std::optional<ToothCondition>> GetToothConditionByID(const platform::Scope& s,
                                                                          const platform::Uuid& id) const;
  platform::Expected<void> CreateToothCondition(platform::db::Tx& tx, const platform::Context& ctx,
                                                ToothCondition& c) const;
  platform::Expected<void> UpdateToothCondition(const platform::Context& ctx, const ToothCondition& c) const;

  platform::Expected<std::optional<ToothRestoration>> GetToothRestorationByID(const platform::Scope& s,
                                                                              const platform::Uuid& id) const;
  platform::Expected<void> CreateToothRestoration(platform::db::Tx& tx, const platform::Context& ctx,
                                                  ToothRestoration& r) const;
  platform::Expected<void> UpdateToothRestoration(const platform::Context& ctx, const ToothRestoration& r) const;

  // The centre's next dental procedure number of the database's current
  // date for the procedure type.
  platform::Expected<std::string> GetNextProcedureNumber(const platform::db::Querier& q, const platform::Scope& s,
                                                         const std::string& procedure_type) const;
  // One audit entry of the odontogram resource with {"details": details}
  // (AuditDetails), stored through the frame's audit trail on the write's
  // transaction.
  platform::Expected<void> Audit(platform::db::Tx& tx, const platform::Actor& a, const std::string& action,
                                 const platform::Uuid& resource_id, const std::string& details) const;

 private:
  platform::Expected<std::optional<Odontogram>> GetOne(const platform::Scope& s, const char* where,
                                                       const platform::Uuid& id) const;
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::dental
