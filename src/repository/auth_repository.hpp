#pragma once
// Account reads and writes of the sign-in side that the user repository does
// not carry: creating the first administrator of a fresh installation.
#include <memory>
#include <string>

#include "model/user.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

class AuthRepository {
 public:
  explicit AuthRepository(std::shared_ptr<platform::db::Pool> pool);

  // True when the users table holds any row, deleted accounts included.
  platform::Expected<bool> AnyUserExists(const platform::Context& ctx) const;

  // Inserts the account and links it to the system role that holds the
  // wildcard permission, in one transaction under an advisory lock, but only
  // while the users table is empty: false (and nothing written) when some
  // account row exists by then. The record gets an id when it has none and
  // its created_at/updated_at read back.
  platform::Expected<bool> CreateFirstAdministrator(const platform::Context& ctx, model::User& user) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

inline std::shared_ptr<AuthRepository> NewAuthRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<AuthRepository>(std::move(pool));
}

}  // namespace repository
