#pragma once
// What other areas may use of the reference data: its records, and the
// reading of a medicine reference by id.
#include <memory>
#include <optional>

#include "area/master/model.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::master {

// The medicine references, read one at a time.
class MedicineReferences {
 public:
  virtual ~MedicineReferences() = default;
  // The reference with the id, active or not; empty when there is none.
  virtual platform::Expected<std::optional<MedicineReference>> GetMedicineReferenceByID(
      const platform::Context& ctx, const platform::Uuid& id) const = 0;
};

std::shared_ptr<const MedicineReferences> NewMedicineReferences(std::shared_ptr<platform::db::Pool> pool);

}  // namespace area::master
