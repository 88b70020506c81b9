#pragma once
// The role and permission operations are members of UserRepository (the one
// repository over users, roles and their links); this header names them for
// readers that only need roles.
#include "repository/user_repository.hpp"

namespace repository {
using RoleRepository = UserRepository;
}  // namespace repository
