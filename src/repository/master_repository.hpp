#pragma once
// The health-centre lookup of the account flows (the signed-in user's
// centre in the account answer). The reference data it once held is the
// master area's (area/master); this goes when the account flows move to
// the area kit and read the centre through the puskesmas area.
#include <memory>
#include <optional>

#include "model/puskesmas.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

class MasterRepository {
 public:
  explicit MasterRepository(std::shared_ptr<platform::db::Pool> pool);

  // The health centre with the id, active or not; empty when there is none.
  platform::Expected<std::optional<model::Puskesmas>> GetPuskesmasByID(const platform::Context& ctx,
                                                                       const platform::Uuid& id) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<MasterRepository> NewMasterRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace repository
