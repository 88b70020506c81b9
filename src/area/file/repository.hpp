#pragma once
// The rows of file_attachments. Every method takes the centre's scope and
// keeps to it: a row of another centre is not found and not removed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/file/model.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::file {

class FileRepository {
 public:
  explicit FileRepository(std::shared_ptr<platform::db::Pool> pool);

  // Whether the centre holds the record an attachment names (a patient, a
  // visit, a lab order or a prescription); false for another centre's, a
  // deleted patient's and a type of none.
  platform::Expected<bool> HasEntity(const platform::Scope& s, const std::string& entity_type,
                                     const platform::Uuid& entity_id) const;
  // Inserts the row for the centre, giving an all-zero id a random one;
  // fills created_at. In one transaction with the check of HasEntity,
  // holding the record: false, and nothing stored, when it fails.
  platform::Expected<bool> Create(const platform::Scope& s, FileAttachment& f) const;
  // The centre's row with the id; empty when it has none.
  platform::Expected<std::optional<FileAttachment>> Find(const platform::Scope& s, const platform::Uuid& id) const;
  // The centre's rows of one record, newest first.
  platform::Expected<std::vector<FileAttachment>> ListByEntity(const platform::Scope& s, const std::string& entity_type,
                                                               const platform::Uuid& entity_id) const;
  // Deletes the centre's row; false when it had none.
  platform::Expected<bool> Delete(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::file
