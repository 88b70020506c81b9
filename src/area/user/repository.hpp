#pragma once
// The staff accounts of a health centre and their role links in PostgreSQL.
// Every read and write of an account takes the centre's scope and keeps to
// it and to accounts not deleted: an account of another centre is not found
// and not changed. Usernames and e-mail addresses are unique over all
// centres, so their checks take no centre.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/user/face.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::user {

class UserRepository : public Accounts {
 public:
  explicit UserRepository(std::shared_ptr<platform::db::Pool> pool);

  // The page of the centre's accounts (each with its roles) and the number
  // of all matching.
  platform::Expected<std::pair<std::vector<User>, int64_t>> List(const platform::Scope& s, const ListFilter& filter,
                                                                 int64_t limit, int64_t offset) const;
  // The centre's account with its roles (without their permissions), or none.
  platform::Expected<std::optional<User>> Find(const platform::Scope& s, const platform::Uuid& id) const override;
  // The centre's accounts holding a role with that code (of any centre), by
  // full name; only the profile columns are read, no roles.
  platform::Expected<std::vector<User>> FindByRoleCode(const platform::Scope& s, const std::string& role_code) const;
  // What a write found of the account: done, no such account in the centre,
  // one the caller may not manage, or a role that is neither the centre's nor
  // a system role (nothing written then).
  enum class Written { kDone, kNotFound, kRefused, kRoleNotAssignable };
  // Inserts the account for the centre, created by the actor, and its role
  // links in one transaction (a random id), the roles checked and held in it;
  // fills created_at and updated_at.
  platform::Expected<Written> Create(const platform::Actor& a, User& user,
                                     const std::vector<platform::Uuid>& role_ids) const;
  // Decides, under the account's row lock, from the permission codes the
  // account holds now (distinct, by code), whether the caller may change it.
  using MayManage = std::function<bool(const std::vector<std::string>& codes)>;

  // Changes the account as apply() does to the row read under its lock
  // (apply() sees what a write before it stored), then writes the profile
  // fields and status, updated by the actor, and replaces the role links when
  // role_ids is not empty (the roles checked and held in the transaction), in
  // one transaction that first locks the roles the account holds and the ones
  // it is given, then the account's row (role::LockRoles), and asks
  // may_manage, also of the roles it adds; fills updated_at.
  // ends_sessions decides, from the locked row (before apply) and the roles
  // it holds under the lock, whether the change ends the account's sessions;
  // end_sessions then runs last, under the locks, before the commit: its
  // failure rolls the change back.
  using Apply = std::function<void(User& user)>;
  using EndsSessions = std::function<bool(const User& locked, const std::vector<platform::Uuid>& role_ids)>;
  using EndSessions = std::function<platform::Expected<void>(const platform::Uuid& id)>;
  platform::Expected<Written> Update(const platform::Actor& a, User& user, const Apply& apply,
                                     const std::vector<platform::Uuid>& role_ids, const MayManage& may_manage,
                                     const EndsSessions& ends_sessions = {},
                                     const EndSessions& end_sessions = {}) const;
  // Soft delete by the actor, likewise under the row lock and may_manage,
  // and end_sessions before the commit.
  platform::Expected<Written> Delete(const platform::Actor& a, const platform::Uuid& id, const MayManage& may_manage,
                                     const EndSessions& end_sessions = {}) const;
  platform::Expected<bool> ExistsUsername(const platform::Context& ctx, const std::string& username) const;
  platform::Expected<bool> ExistsEmail(const platform::Context& ctx, const std::string& email) const;
  // Whether every id names a role of the centre or a system role.
  platform::Expected<bool> AllRolesAssignable(const platform::Scope& s,
                                              const std::vector<platform::Uuid>& role_ids) const;
  // The distinct permission codes the roles carry, by code.
  platform::Expected<std::vector<std::string>> PermissionCodesOfRoles(
      const platform::Context& ctx, const std::vector<platform::Uuid>& role_ids) const;

 private:
  platform::Expected<void> LoadRoles(const platform::Context& ctx, User& user) const;

  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::user
