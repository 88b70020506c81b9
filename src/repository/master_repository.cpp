/*
 * Reads one health-centre row by id through a shared connection pool, and the factory hands the
 * reader out as a shared pointer.
 */
#include "repository/master_repository.hpp"

#include "platform/db/db.hpp"

namespace repository {

MasterRepository::MasterRepository(std::shared_ptr<platform::db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<MasterRepository> NewMasterRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<MasterRepository>(std::move(pool));
}

platform::Expected<std::optional<model::Puskesmas>> MasterRepository::GetPuskesmasByID(const platform::Context& ctx,
                                                                                       const platform::Uuid& id) const {
  // The column list is built from the record type, so the statement follows the record's members.
  return platform::Wrapped(
      pool_->SelectOne<model::Puskesmas>(
          ctx, "SELECT " + platform::db::Columns<model::Puskesmas>() + " FROM puskesmas WHERE id = $1", id),
      "failed to get puskesmas");
}

}  // namespace repository
