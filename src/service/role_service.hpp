#pragma once
// The rules of roles and permissions. A caller sees the roles of its own
// health centre and the system roles; any other role answers as missing.
#include <memory>
#include <vector>

#include "dto/request/role_request.hpp"
#include "dto/response/role_response.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace repository {
class UserRepository;
}

namespace service {

class RoleService {
 public:
  explicit RoleService(std::shared_ptr<repository::UserRepository> repo);

  // The centre's roles and the system roles, by code, without permissions.
  platform::Expected<std::vector<dto::response::RoleResponse>> List(const platform::Context& ctx,
                                                                    const platform::Uuid& puskesmas_id) const;
  platform::Expected<dto::response::RoleResponse> GetByID(const platform::Context& ctx,
                                                          const platform::Uuid& puskesmas_id,
                                                          const platform::Uuid& id) const;
  platform::Expected<dto::response::RoleResponse> Create(const platform::Context& ctx,
                                                         const platform::Uuid& puskesmas_id,
                                                         const dto::request::CreateRoleRequest& req) const;
  platform::Expected<dto::response::RoleResponse> Update(const platform::Context& ctx,
                                                         const platform::Uuid& puskesmas_id, const platform::Uuid& id,
                                                         const dto::request::UpdateRoleRequest& req) const;
  platform::Expected<void> Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                  const platform::Uuid& id) const;
  // Every permission, by module and then code.
  platform::Expected<std::vector<dto::response::PermissionResponse>> ListPermissions(
      const platform::Context& ctx) const;

 private:
  std::shared_ptr<repository::UserRepository> repo_;
};

inline std::shared_ptr<RoleService> NewRoleService(std::shared_ptr<repository::UserRepository> repo) {
  return std::make_shared<RoleService>(std::move(repo));
}

}  // namespace service
