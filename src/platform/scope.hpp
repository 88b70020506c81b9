#pragma once
// Who a request acts for, as services and repositories take it: first in
// their signatures, typed, so that a record id and a centre id cannot change
// places unnoticed. The route adapter builds it from the signed-in caller.
#include "platform/context.hpp"
#include "platform/uuid.hpp"

namespace platform {

// The health centre whose records a request may read and write, and the
// request's context. A repository method of a centre-owned record puts the
// centre into its WHERE clause: a record of another centre is not found.
struct Scope {
  const Context& ctx;
  Uuid puskesmas_id;
};

// A scope with the staff user who acts (created_by, updated_by, deleted_by).
struct Actor : Scope {
  Uuid user_id;
};

}  // namespace platform
