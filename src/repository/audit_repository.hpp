#pragma once
// The SQL of the audit trail.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/audit_log.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

// The list query. The all-zero PuskesmasID means no health-centre condition.
struct AuditListParams {
  platform::Uuid PuskesmasID;
  std::optional<platform::Uuid> UserID;
  std::string Action;
  std::string ResourceType;
  std::optional<platform::Uuid> ResourceID;
  std::optional<platform::Time> DateFrom;
  std::optional<platform::Time> DateTo;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string SortBy;
  std::string SortOrder;
};

struct AuditListPage {
  std::vector<model::AuditLog> Logs;
  int64_t Total = 0;
};

class AuditRepository {
 public:
  explicit AuditRepository(std::shared_ptr<platform::db::Pool> pool);

  // Inserts the entry; an all-zero ID is replaced in the caller's record by
  // a new random UUID first.
  platform::Expected<void> Create(const platform::Context& ctx, model::AuditLog& entry);
  // Inserts several entries in one statement: all of them or none. IDs are
  // filled as by Create. An entry whose ID is stored already is skipped: a
  // batch tried again after its connection broke may have gone in.
  platform::Expected<void> CreateMany(const platform::Context& ctx, std::vector<model::AuditLog>& entries);
  // One page of matching entries and the number of all matching entries.
  platform::Expected<AuditListPage> List(const platform::Context& ctx, const AuditListParams& params);

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<AuditRepository> NewAuditRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace repository
