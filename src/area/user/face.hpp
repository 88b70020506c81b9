#pragma once
// What other areas may use of the staff accounts: the account record and
// its answer form, the doctors of a centre, and the reading of one account
// of a centre.
#include <memory>
#include <optional>
#include <vector>

#include "area/user/model.hpp"
#include "area/user/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Querier;
}  // namespace platform::db

namespace area::user {

// The accounts of a centre, read one at a time.
class Accounts {
 public:
  virtual ~Accounts() = default;
  // The centre's account with its roles (without their permissions), or none.
  virtual platform::Expected<std::optional<User>> Find(const platform::Scope& s, const platform::Uuid& id) const = 0;
};

std::shared_ptr<const Accounts> NewAccounts(std::shared_ptr<platform::db::Pool> pool);

// The users of the centre holding the role "doctor", ordered by full name.
platform::Expected<std::vector<UserResponse>> Doctors(const std::shared_ptr<platform::db::Pool>& pool,
                                                      const platform::Scope& s);

// Whether the user is a staff member of the centre (not deleted), read on q:
// a transaction that checks a reference to the user, or the pool.
platform::Expected<bool> IsStaffOf(const platform::db::Querier& q, const platform::Scope& s, const platform::Uuid& id);

}  // namespace area::user
