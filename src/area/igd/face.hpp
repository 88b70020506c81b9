#pragma once
// What other areas may use of the emergency assessment area: the lookup of
// the staff who wrote a record (the inpatient answers name their authors so).
#include <vector>

#include "area/user/face.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::igd {

// The staff accounts with these ids (deleted ones too: they remain the
// authors of what they wrote), without their roles; ids not found are left out.
platform::Expected<std::vector<user::User>> FindUsers(const platform::db::Pool& pool, const platform::Context& ctx,
                                                      const std::vector<platform::Uuid>& ids);

}  // namespace area::igd
