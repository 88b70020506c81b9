#pragma once
// The account reads and writes of the sign-in side: the account by login
// name, e-mail address or id, its roles and permissions as a token carries
// them, the failed-attempt bookkeeping, the password, the account's health
// centre, and the first administrator of a fresh installation. Login names
// and addresses are unique over all centres, so the sign-in reads take no
// centre; the reads of a signed-in user keep to its centre.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/auth/face.hpp"
#include "area/puskesmas/face.hpp"
#include "area/role/face.hpp"
#include "area/user/face.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Tx;
}  // namespace platform::db

namespace area::auth {

// What a login or a refresh reads of the account while it holds the row's
// lock: the account as stored now (with its roles) and its permissions.
struct Signing {
  user::User user;
  std::vector<role::Permission> permissions;
};
// Decides under the lock from what was read (none: the account is gone, or
// was deleted); its failure rolls the transaction back.
using Sign = std::function<platform::Expected<void>(const std::optional<Signing>& now)>;
// A step of a change run inside its transaction before the commit (the cut
// of the account's sessions); its failure rolls the change back.
using BeforeCommit = std::function<platform::Expected<void>()>;

class AuthRepository {
 public:
  explicit AuthRepository(std::shared_ptr<platform::db::Pool> pool);

  // Every read and write names only accounts not deleted.
  // Exact match; roles are not loaded.
  platform::Expected<std::optional<user::User>> FindByUsername(const platform::Context& ctx,
                                                               const std::string& username) const;
  platform::Expected<std::optional<user::User>> FindByEmail(const platform::Context& ctx,
                                                            const std::string& email) const;
  // The account with its roles (without their permissions), or none.
  platform::Expected<std::optional<user::User>> FindByID(const platform::Context& ctx, const platform::Uuid& id) const;
  // The same, kept to the scope's centre.
  platform::Expected<std::optional<user::User>> FindInCentre(const platform::Scope& s, const platform::Uuid& id) const;
  // The roles linked to the user, by code, without permissions.
  platform::Expected<std::vector<role::Role>> UserRoles(const platform::Context& ctx,
                                                        const platform::Uuid& user_id) const;
  // The permissions the user holds through any role, each once, by code.
  platform::Expected<std::vector<role::Permission>> UserPermissions(const platform::Context& ctx,
                                                                    const platform::Uuid& user_id) const;
  // The role codes and the distinct permission codes of the user, as a token
  // carries them.
  platform::Expected<std::pair<std::vector<std::string>, std::vector<std::string>>> UserRolesAndPermissions(
      const platform::Context& ctx, const platform::Uuid& user_id) const;
  // One attempt of the living account's password, check() run once it is
  // admitted (see CheckAttempt in area/auth/face.hpp); the right password
  // sets last_login_at to now.
  platform::Expected<Checked> CheckAttempt(const platform::Context& ctx, const platform::Uuid& id,
                                           const std::function<bool()>& check) const;
  // The living account read under a shared lock of its row (a change to it
  // waits, and so it waits for one), with its roles and permissions, handed
  // to sign while the lock holds, in one transaction.
  platform::Expected<void> SignUnderLock(const platform::Context& ctx, const platform::Uuid& id,
                                         const Sign& sign) const;
  // password_hash and password_changed_at, then before_commit under the
  // row's lock, in one transaction; false (nothing written) when there is no
  // such account.
  platform::Expected<bool> UpdatePassword(const platform::Context& ctx, const platform::Uuid& id,
                                          const std::string& password_hash,
                                          const BeforeCommit& before_commit = {}) const;
  // The change of a signed-in user's password, under the row's lock: the new
  // hash when the stored one is still the one the current password was
  // checked against (true), false when it changed in between; empty when
  // there is no such account. before_commit runs after the write, under
  // the lock.
  platform::Expected<std::optional<bool>> ReplacePassword(const platform::Context& ctx, const platform::Uuid& id,
                                                          const std::string& checked_hash,
                                                          const std::string& password_hash,
                                                          const BeforeCommit& before_commit) const;
  // The health centre with the id, active or not; empty when there is none.
  platform::Expected<std::optional<puskesmas::Puskesmas>> FindPuskesmas(const platform::Scope& s) const;

  // True when the users table holds any row, deleted accounts included.
  platform::Expected<bool> AnyUserExists(const platform::Context& ctx) const;
  // Inserts the account and links it to the system role that holds the
  // wildcard permission, in one transaction under an advisory lock, but only
  // while the users table is empty: false (and nothing written) when some
  // account row exists by then. The record gets an id when it has none and
  // its created_at/updated_at read back.
  platform::Expected<bool> CreateFirstAdministrator(const platform::Context& ctx, user::User& user) const;

 private:
  // The account's roles and permissions read in the transaction, and sign.
  platform::Expected<void> Signed(const platform::Context& ctx, const platform::db::Tx& tx,
                                  std::optional<user::User> user, const Sign& sign) const;
  platform::Expected<std::optional<user::User>> WithRoles(const platform::Context& ctx,
                                                          platform::Expected<std::optional<user::User>> user) const;

  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::auth
