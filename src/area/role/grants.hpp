#pragma once
// What the routes that grant permissions (roles into accounts, codes into
// roles) take and answer: the caller's permission list as its token carries
// it, and the refusal of a grant the caller does not hold, answered as the
// permission gate answers.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "area/role/face.hpp"
#include "frame/kit/route.hpp"
#include "frame/middleware/auth.hpp"

namespace area::role {

// The codes the caller holds; none when the token carries no list.
struct Held {
  std::vector<std::string> codes;
  static std::expected<Held, kit::Refusal> From(const kit::Request& r) {
    return Held{middleware::GetPermissions(r.Ctx()).value_or(std::vector<std::string>{})};
  }
};

// The service's answer, ErrGrantNotHeld as 403 "Insufficient permissions"
// without an error list.
template <class T>
kit::Result<T> Granted(platform::Expected<T> result) {
  if (!result && result.error().Is(ErrGrantNotHeld))
    return std::unexpected<kit::Failure>(kit::Refusal{403, kGrantNotHeldMessage, {}});
  if (!result) return std::unexpected<kit::Failure>(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace area::role
