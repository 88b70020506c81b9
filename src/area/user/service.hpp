#pragma once
// The rules of staff accounts. Every operation works inside the caller's
// health centre: an account of another centre answers as a missing one.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/role/face.hpp"
#include "area/user/face.hpp"
#include "frame/pagination/pagination.hpp"
#include "frame/session/sessions.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace database {
class RedisDB;
}

namespace area::user {

class UserRepository;

// 422: a role id that names neither a role of the caller's centre nor a
// system role. The routes answer it in the validation-error form on
// "role_ids".
extern const std::shared_ptr<const platform::AppError> ErrRoleNotAssignable;
// The field error that goes with it.
inline constexpr const char* kRoleNotAssignableCode = "invalid_role";
inline constexpr const char* kRoleNotAssignableMessage =
    "role_ids hanya boleh berisi role puskesmas Anda atau role sistem";

// Create and Update assign only roles whose permissions the caller holds
// (held, see role::HoldsPermission): a role added to the account that
// carries a code the caller does not hold answers role::ErrGrantNotHeld (403)
// and nothing is written. Role ids outside the caller's reach answer
// ErrRoleNotAssignable (422) first. Roles the account already has are not
// granted again and are not checked.
//
// Update and Delete change only accounts whose permissions the caller holds
// itself (an account holding "*" only a holder of "*"): another answers
// role::ErrGrantNotHeld (403) and nothing is written. The rule is checked
// again under the account's row lock, so a role given to the account
// meanwhile counts.
class UserService {
 public:
  // Deactivating or deleting an account, or changing its roles, refuses from
  // then on the tokens it was issued before, through redis (null: nothing is
  // refused); token_life is the longest a token lives. A cut that cannot be
  // stored refuses the change (503, nothing written).
  explicit UserService(std::shared_ptr<UserRepository> repo, std::shared_ptr<database::RedisDB> redis = nullptr,
                       std::chrono::nanoseconds token_life = {});

  platform::Expected<pagination::Page<std::vector<UserResponse>>> List(const platform::Scope& s,
                                                                       const pagination::Params& params,
                                                                       const ListFilter& filter) const;
  platform::Expected<UserResponse> Get(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<UserResponse> Create(const platform::Actor& a, const std::vector<std::string>& held,
                                          const CreateUserRequest& req) const;
  platform::Expected<UserResponse> Update(const platform::Actor& a, const platform::Uuid& id,
                                          const std::vector<std::string>& held, const UpdateUserRequest& req) const;
  // 422 "Cannot delete your own account" for the actor itself.
  platform::Expected<void> Delete(const platform::Actor& a, const platform::Uuid& id,
                                  const std::vector<std::string>& held) const;

 private:
  // Nothing when every permission of the roles among role_ids that are not in
  // current is held; ErrGrantNotHeld, or a lookup failure as ErrInternal.
  platform::Expected<void> CheckGrants(const platform::Context& ctx, const std::vector<std::string>& held,
                                       const std::vector<platform::Uuid>& role_ids,
                                       const std::vector<role::Role>& current) const;
  // The conflict a taken username or e-mail address (either none: not
  // looked at) is answered with, the username's first; none when neither is
  // taken. Only a refusal for another cause asks it: the unique indexes
  // answer a taken one at the write.
  platform::Expected<std::optional<std::shared_ptr<const platform::AppError>>> Taken(
      const platform::Context& ctx, const std::optional<std::string>& username,
      const std::optional<std::string>& email) const;
  // Nothing when the caller holds every permission of the account's roles;
  // ErrGrantNotHeld, or a lookup failure as ErrInternal.
  platform::Expected<void> CheckManaged(const platform::Context& ctx, const std::vector<std::string>& held,
                                        const std::vector<role::Role>& roles) const;

  // Refuses the account's earlier tokens: run inside the change's
  // transaction, under the account's row lock, before the commit.
  platform::Expected<void> EndSessions(const platform::Context& ctx, const platform::Uuid& id) const;

  std::shared_ptr<UserRepository> repo_;
  session::Sessions sessions_;
};

}  // namespace area::user
