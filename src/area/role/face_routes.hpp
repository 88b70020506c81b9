#pragma once
// The route adapters of a grant, for the routes of other areas (the face
// without the route kit is area/role/face.hpp): the caller's held codes and
// the refusal answered as the permission gate does.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "area/role/face.hpp"
#include "frame/kit/route.hpp"
#include "frame/middleware/auth.hpp"
#include "platform/error.hpp"

namespace area::role {

// The codes the caller holds; none when the token carries no list.
struct Held {
  std::vector<std::string> codes;
  static kit::Result<Held> From(const kit::Request&, const middleware::Caller* c) {
    if (!c || !c->permissions) return Held{};
    return Held{std::vector<std::string>(c->permissions->begin(), c->permissions->end())};
  }
};

// The service's answer, ErrGrantNotHeld as 403 "Insufficient permissions"
// without an error list.
template <class T>
kit::Result<T> Granted(platform::Expected<T> result) {
  if (!result && result.error().Is(ErrGrantNotHeld)) return kit::Refuse(403, kGrantNotHeldMessage);
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace area::role
