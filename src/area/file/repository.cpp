#include "area/file/repository.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/patient/face.hpp"
#include "area/visit/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::file {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Scope;
using platform::Wrapped;

namespace {

// What the database sets itself.
constexpr auto kInsert = db::ColumnsExcept<FileAttachment>({"created_at"});

const std::string kSelect = "SELECT " + db::Columns<FileAttachment>() + " FROM file_attachments";

}  // namespace

FileRepository::FileRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

namespace {

// The statement that finds the centre's record of an entity type, $1 its id
// and $2 the centre, holding its row for the rest of the transaction; empty
// for a type of none. A visit, and a prescription through its visit, is
// seen with a living patient, as their own areas see them.
std::string EntityOfCentre(std::string_view type) {
  if (type == "patient")
    return "SELECT TRUE FROM patients WHERE id = $1 AND " + patient::LivingPatientOfCentre("", "$2") + " FOR SHARE";
  if (type == "visit")
    return "SELECT TRUE FROM visits v JOIN patients p ON p.id = v.patient_id AND " + patient::LivingPatient("p") +
           " WHERE v.id = $1 AND v.puskesmas_id = $2 FOR SHARE OF v";
  if (type == "lab_order") return "SELECT TRUE FROM lab_orders WHERE id = $1 AND puskesmas_id = $2 FOR SHARE";
  if (type == "prescription")
    return "SELECT TRUE FROM prescriptions rx JOIN visits v ON v.id = rx.visit_id "
           "JOIN patients p ON p.id = v.patient_id AND " +
           patient::LivingPatient("p") + " WHERE rx.id = $1 AND v.puskesmas_id = $2 FOR SHARE OF rx";
  return {};
}

Expected<bool> EntityFound(const platform::Context& ctx, const db::Querier& q, const Scope& s, std::string_view type,
                           const platform::Uuid& id, bool in_tx = false) {
  // A file attached in a transaction to a visit holds the visit's living
  // patient there, as every write under a visit does.
  if (in_tx && type == "visit") {
    auto held = visit::HoldVisit(q, s, id);
    if (!held) return Fail(held.error().Wrap("failed to find attached record"));
    return held->has_value();
  }
  const std::string sql = EntityOfCentre(type);
  if (sql.empty()) return false;
  auto row = q.SelectOne<bool>(ctx, sql, id, s.puskesmas_id);
  if (!row) return Fail(row.error().Wrap("failed to find attached record"));
  return row->has_value();
}

}  // namespace

Expected<bool> FileRepository::HasEntity(const Scope& s, const std::string& entity_type,
                                         const platform::Uuid& entity_id) const {
  return EntityFound(s.ctx, *pool_, s, entity_type, entity_id);
}

Expected<bool> FileRepository::Create(const Scope& s, FileAttachment& f) const {
  if (f.id.IsNil()) f.id = platform::Uuid::New();
  f.puskesmas_id = s.puskesmas_id;
  bool created = false;
  auto done = pool_->InTx(s.ctx, [&](db::Tx& tx) -> Expected<void> {
    created = false;
    // The record is held while the row that names it goes in.
    auto found = EntityFound(s.ctx, tx, s, f.entity_type, f.entity_id, true);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    db::Args args;
    std::string sql = "INSERT INTO file_attachments " + db::InsertList(args, f, kInsert) + " RETURNING created_at";
    if (auto row = db::WriteReturning(tx, s.ctx, f, "failed to create file attachment", sql, args); !row) return row;
    created = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return created;
}

Expected<std::optional<FileAttachment>> FileRepository::Find(const Scope& s, const platform::Uuid& id) const {
  return Wrapped(
      pool_->SelectOne<FileAttachment>(s.ctx, kSelect + " WHERE id = $1 AND puskesmas_id = $2", id, s.puskesmas_id),
      "failed to get file");
}

Expected<std::vector<FileAttachment>> FileRepository::ListByEntity(const Scope& s, const std::string& entity_type,
                                                                   const platform::Uuid& entity_id) const {
  return Wrapped(
      pool_->Select<FileAttachment>(
          s.ctx, kSelect + " WHERE puskesmas_id = $1 AND entity_type = $2 AND entity_id = $3 ORDER BY created_at DESC",
          s.puskesmas_id, entity_type, entity_id),
      "failed to list files");
}

Expected<bool> FileRepository::Delete(const Scope& s, const platform::Uuid& id) const {
  auto n = pool_->Exec(s.ctx, "DELETE FROM file_attachments WHERE id = $1 AND puskesmas_id = $2", id, s.puskesmas_id);
  if (!n) return Fail(n.error().Wrap("failed to delete file"));
  return *n > 0;
}

}  // namespace area::file
