/*
 * Does the work of a register that does not depend on its form: the check before an insert, the
 * 404 messages and the audit entry. Register::Create runs the check on the insert's own
 * transaction, so the row it locks stays held until that ends. The audit entry is written only
 * after the stored change has succeeded.
 */
#include "area/register_frame/face.hpp"

#include "area/visit/face.hpp"
#include "frame/audit/audit_log.hpp"
#include "frame/audit/service.hpp"
#include "platform/db/described.hpp"
#include "platform/log/log.hpp"

namespace area::register_frame {

platform::Expected<void> CheckVisitRecord(const platform::db::Querier& q, const platform::Actor& a,
                                          const platform::Uuid& medical_record_id, const platform::Uuid& visit_id) {
  // The share lock lets several creates use one medical record at once, while an update or delete
  // of that row waits. It covers mr only, not the joined visit.
  auto rec =
      q.SelectOne<platform::Uuid>(a.ctx,
                                  "SELECT mr.visit_id FROM medical_records mr JOIN visits v ON v.id = mr.visit_id"
                                  " WHERE mr.id = $1 AND v.puskesmas_id = $2 FOR SHARE OF mr",
                                  medical_record_id, a.puskesmas_id);
  if (!rec) return platform::Fail(rec.error());
  if (!*rec) return platform::Fail(platform::NewBareError(404, "Medical record not found"));
  // The query has already filtered by centre, so this mismatch is told only about a record of the
  // actor's own centre.
  if (**rec != visit_id) return platform::Fail(platform::NewValidationError("visit ID does not match medical record"));
  // The visit's patient is held until the insert commits: a deleted one's
  // visit takes no new record.
  auto held = visit::HoldVisit(q, a, visit_id);
  if (!held) return platform::Fail(held.error());
  if (!*held) return platform::Fail(platform::NewBareError(404, "Visit not found"));
  return {};
}

std::shared_ptr<const platform::AppError> RecordNotFound(std::string_view record, std::string_view tail) {
  std::string message(record);
  message.append(tail);
  return platform::NewBareError(404, std::move(message));
}

void WriteAudit(::audit::AuditService& audit, const platform::Actor& a, const Names& names, std::string_view action,
                std::string_view op, const platform::Uuid& resource_id, std::string_view key,
                const platform::Uuid& value) {
  ::audit::AuditLog entry;
  entry.puskesmas_id = a.puskesmas_id;
  entry.user_id = a.user_id;
  entry.action = std::string(action);
  entry.resource_type = std::string(names.resource_type);
  entry.resource_id = resource_id;
  // Text values only, keys in alphabetical order ("action" sorts before
  // "id", "visit" and "visit_id"); none of them needs escaping.
  std::string meta = "{\"action\":\"";
  // An update gives {"action":"update","id":"..."} with the path id as the value.
  meta.append(op).append("\",\"").append(key).append("\":\"").append(value.String()).append("\"}");
  entry.metadata = platform::RawJson{std::move(meta)};
  (void)audit.Log(a.ctx, entry);
}

}  // namespace area::register_frame
