#include "area/file/repository.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.hpp"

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

Expected<void> FileRepository::Create(const Scope& s, FileAttachment& f) const {
  if (f.id.IsNil()) f.id = platform::Uuid::New();
  f.puskesmas_id = s.puskesmas_id;
  db::Args args;
  std::string sql = "INSERT INTO file_attachments " + db::InsertList(args, f, kInsert) + " RETURNING created_at";
  auto row = pool_->SelectInto(s.ctx, f, sql, args);
  if (!row) return Fail(row.error().Wrap("failed to create file attachment"));
  if (!*row) return Fail("failed to create file attachment: no row returned");
  return {};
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
