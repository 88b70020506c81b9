/*
 * Stores, reads and deletes the rows that describe attached files; the content itself is not
 * touched here, so Delete takes away the row alone. Each call is a single statement on the shared
 * pool, with no transaction across calls. Database and scan failures come back wrapped with the
 * step that failed, while a missing row is an empty value from FindByID and an error from Delete.
 */
#include "repository/file_repository.hpp"

#include "platform/db/db.hpp"

namespace repository {

namespace {

// Shared by FindByID and ListByEntity, so that both fill a record from the same columns.
constexpr const char* kColumns =
    "id, puskesmas_id, entity_type, entity_id, original_filename, stored_filename, content_type, file_size, "
    "category, description, created_at, created_by";

}  // namespace

FileRepository::FileRepository(std::shared_ptr<platform::db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<FileRepository> NewFileRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<FileRepository>(std::move(pool));
}

platform::Expected<void> FileRepository::Create(const platform::Context& ctx, model::FileAttachment& f) const {
  if (f.id.IsNil()) f.id = platform::Uuid::New();
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO file_attachments (id, puskesmas_id, entity_type, entity_id, "
                             "original_filename, stored_filename, content_type, file_size, category, description, "
                             "created_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING created_at",
                             f.id, f.puskesmas_id, f.entity_type, f.entity_id, f.original_filename, f.stored_filename,
                             f.content_type, f.file_size, f.category, f.description, f.created_by);
  if (!row) return platform::Fail(row.error().Wrap("failed to create file attachment"));
  // An insert that succeeds returns its row, so a missing one counts as a failure and not as an
  // empty result.
  if (!*row) return platform::Fail(platform::Error("no row returned").Wrap("failed to create file attachment"));
  auto scanned = (*row)->Scan(f.created_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to create file attachment"));
  return {};
}

// Two layers tell failure from absence: an error when the query failed, an empty optional when no
// row has the id. A caller that serves one centre must compare puskesmas_id itself.
platform::Expected<std::optional<model::FileAttachment>> FileRepository::FindByID(const platform::Context& ctx,
                                                                                  const platform::Uuid& id) const {
  auto row = pool_->SelectOne<model::FileAttachment>(
      ctx, std::string("SELECT ") + kColumns + " FROM file_attachments WHERE id = $1", id);
  if (!row) return platform::Fail(row.error().Wrap("failed to get file"));
  return std::move(*row);
}

platform::Expected<std::vector<model::FileAttachment>> FileRepository::ListByEntity(
    const platform::Context& ctx, const platform::Uuid& puskesmas_id, const std::string& entity_type,
    const platform::Uuid& entity_id) const {
  auto rows = pool_->Query(ctx,
                           std::string("SELECT ") + kColumns +
                               " FROM file_attachments WHERE puskesmas_id = $1 AND entity_type = $2 AND "
                               "entity_id = $3 ORDER BY created_at DESC",
                           puskesmas_id, entity_type, entity_id);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list files"));
  // No matching row is a success with an empty list.
  std::vector<model::FileAttachment> out;
  std::string err;
  if (!platform::db::detail::ScanRows(*rows, out, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan file"));
  return out;
}

platform::Expected<void> FileRepository::Delete(const platform::Context& ctx, const platform::Uuid& id,
                                                const platform::Uuid& puskesmas_id) const {
  auto n = pool_->Exec(ctx, "DELETE FROM file_attachments WHERE id = $1 AND puskesmas_id = $2", id, puskesmas_id);
  if (!n) return platform::Fail(n.error().Wrap("failed to delete file"));
  // A row of another centre gives the same answer as an absent one, and so does deleting the same
  // row a second time.
  if (*n == 0) return platform::Fail("file not found");
  return {};
}

}  // namespace repository
