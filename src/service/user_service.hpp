#pragma once
// The rules of staff accounts. Every operation works inside the caller's
// health centre: an account of another centre answers as a missing one.
#include <memory>
#include <string>
#include <vector>

#include "dto/request/user_request.hpp"
#include "dto/response/user_response.hpp"
#include "model/role.hpp"
#include "pkg/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"

namespace repository {
class UserRepository;
}

namespace service {

// 422: a role id that names neither a role of the caller's centre nor a
// system role. Handlers answer it in the validation-error form on "role_ids".
extern const std::shared_ptr<const platform::AppError> ErrRoleNotAssignable;
// The field error that goes with it.
inline constexpr const char* kRoleNotAssignableCode = "invalid_role";
inline constexpr const char* kRoleNotAssignableMessage =
    "role_ids hanya boleh berisi role puskesmas Anda atau role sistem";

// Create and Update assign only roles whose permissions the caller holds
// (caller_permissions, see HoldsPermission in role_service.hpp): a role added
// to the account that carries a code the caller does not hold answers
// ErrGrantNotHeld (403) and nothing is written. Role ids outside the caller's
// reach answer ErrRoleNotAssignable (422) first. Roles the account already
// has are not granted again and are not checked.
class UserService {
 public:
  explicit UserService(std::shared_ptr<repository::UserRepository> repo);

  // The roles of the centre and the system roles, ordered by code, without
  // permissions; a null list when there are none.
  platform::Expected<platform::List<model::Role>> GetRoles(const platform::Context& ctx,
                                                           const platform::Uuid& puskesmas_id) const;
  platform::Expected<dto::response::UserListResponse> List(const platform::Context& ctx,
                                                           const platform::Uuid& puskesmas_id,
                                                           const pagination::Params& params,
                                                           const dto::request::UserListParams& filters) const;
  platform::Expected<dto::response::UserResponse> GetByID(const platform::Context& ctx,
                                                          const platform::Uuid& puskesmas_id,
                                                          const platform::Uuid& id) const;
  platform::Expected<dto::response::UserResponse> Create(const platform::Context& ctx,
                                                         const platform::Uuid& puskesmas_id,
                                                         const platform::Uuid& created_by,
                                                         const std::vector<std::string>& caller_permissions,
                                                         const dto::request::CreateUserRequest& req) const;
  platform::Expected<dto::response::UserResponse> Update(const platform::Context& ctx,
                                                         const platform::Uuid& puskesmas_id, const platform::Uuid& id,
                                                         const platform::Uuid& updated_by,
                                                         const std::vector<std::string>& caller_permissions,
                                                         const dto::request::UpdateUserRequest& req) const;
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                  const platform::Uuid& id, const platform::Uuid& deleted_by) const;
  // The users of the centre holding the role "doctor", ordered by full name.
  platform::Expected<std::vector<dto::response::UserResponse>> GetDoctors(const platform::Context& ctx,
                                                                          const platform::Uuid& puskesmas_id) const;

 private:
  // Nothing when every permission of the roles among role_ids that are not in
  // current is held; ErrGrantNotHeld, or a lookup failure as ErrInternal.
  platform::Expected<void> CheckGrants(const platform::Context& ctx, const std::vector<std::string>& caller_permissions,
                                       const std::vector<platform::Uuid>& role_ids,
                                       const std::vector<model::Role>& current) const;

  std::shared_ptr<repository::UserRepository> repo_;
};

inline std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo) {
  return std::make_shared<UserService>(std::move(repo));
}

}  // namespace service
