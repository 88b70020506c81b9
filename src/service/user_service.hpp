#pragma once
// The rules of staff accounts. Every operation works inside the caller's
// health centre: an account of another centre answers as a missing one.
#include <memory>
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
                                                         const dto::request::CreateUserRequest& req) const;
  platform::Expected<dto::response::UserResponse> Update(const platform::Context& ctx,
                                                         const platform::Uuid& puskesmas_id, const platform::Uuid& id,
                                                         const platform::Uuid& updated_by,
                                                         const dto::request::UpdateUserRequest& req) const;
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                  const platform::Uuid& id, const platform::Uuid& deleted_by) const;
  // The users of the centre holding the role "doctor", ordered by full name.
  platform::Expected<std::vector<dto::response::UserResponse>> GetDoctors(const platform::Context& ctx,
                                                                          const platform::Uuid& puskesmas_id) const;

 private:
  std::shared_ptr<repository::UserRepository> repo_;
};

inline std::shared_ptr<UserService> NewUserService(std::shared_ptr<repository::UserRepository> repo) {
  return std::make_shared<UserService>(std::move(repo));
}

}  // namespace service
