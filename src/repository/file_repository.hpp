#pragma once
// The rows of file_attachments.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/file_attachment.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

class FileRepository {
 public:
  explicit FileRepository(std::shared_ptr<platform::db::Pool> pool);

  // Inserts the row, giving an all-zero id a random one; fills created_at.
  platform::Expected<void> Create(const platform::Context& ctx, model::FileAttachment& f) const;
  // The row with the id whatever its health centre; empty when absent.
  platform::Expected<std::optional<model::FileAttachment>> FindByID(const platform::Context& ctx,
                                                                    const platform::Uuid& id) const;
  // The rows of one record of one health centre, newest first.
  platform::Expected<std::vector<model::FileAttachment>> ListByEntity(const platform::Context& ctx,
                                                                      const platform::Uuid& puskesmas_id,
                                                                      const std::string& entity_type,
                                                                      const platform::Uuid& entity_id) const;
  // Deletes the row of the health centre; "file not found" when none was.
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& id,
                                  const platform::Uuid& puskesmas_id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<FileRepository> NewFileRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace repository
