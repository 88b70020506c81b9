// Staff accounts under /users.
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "area/role/face.hpp"
#include "area/role/face_routes.hpp"
#include "area/user/repository.hpp"
#include "area/user/service.hpp"
#include "frame/kit/area.hpp"

namespace area::user {

namespace {

using platform::Actor;
using platform::Scope;
using UserId = kit::Id<"Invalid user ID">;

// A role id outside the caller's reach is answered as a failed validation
// of role_ids; a role with permissions the caller does not hold as the
// permission gate answers.
template <class T>
kit::Result<T> Answer(platform::Expected<T> result) {
  // This error is picked out first because the service reports it without a field, and the answer
  // has to name role_ids. Everything else, success included, goes on to role::Granted.
  if (!result && result.error().Is(ErrRoleNotAssignable)) {
    return platform::Fail(platform::NewFieldError("role_ids", kRoleNotAssignableCode, kRoleNotAssignableMessage));
  }
  return role::Granted(std::move(result));
}

// The rule failures of an update, with a present but empty email,
// full_name or status reported as missing ("required"), in member order.
std::optional<platform::Error> UpdateErrors(const UpdateUserRequest& req) {
  // The position in this list is the sort key below, so a new member of the request needs its
  // place here or its failures come last.
  static constexpr std::string_view kOrder[] = {
      "email", "full_name", "nip", "nik", "phone", "sip_number", "str_number", "specialization", "status", "role_ids"};
  auto rank = [](std::string_view field) {
    // A failure of one list element names its index: "role_ids[2]" is cut to "role_ids" and ranks
    // 9. Without a bracket find gives npos and the whole name is kept; an unknown name ranks 10,
    // after all others.
    std::string_view base = field.substr(0, field.find('['));
    for (size_t i = 0; i < std::size(kOrder); ++i)
      if (kOrder[i] == base) return i;
    return std::size(kOrder);
  };
  std::vector<std::string_view> missing = MissingUpdateFields(req);
  std::vector<validator::ValidationError> errs;
  // Whatever the rules said of a present but empty field is dropped, so that it is reported once,
  // as required.
  for (auto& e : validator::Validator().Validate(req))
    if (std::find(missing.begin(), missing.end(), std::string_view(e.field)) == missing.end())
      errs.push_back(std::move(e));
  for (std::string_view field : missing) {
    validator::ValidationError e;
    e.field = std::string(field);
    e.tag = "required";
    e.message = validator::GetErrorMessage("required", field, "");
    errs.push_back(std::move(e));
  }
  if (errs.empty()) return std::nullopt;
  // A stable sort keeps several failures of the same field, such as two bad role ids, in the order
  // the validator gave them.
  std::stable_sort(errs.begin(), errs.end(),
                   [&](const auto& a, const auto& b) { return rank(a.field) < rank(b.field); });
  return platform::Error::FromApp(platform::NewFieldErrors(validator::ToResponseErrors(errs)));
}

}  // namespace

// One service is shared by all handlers; each holds a shared_ptr to it, which keeps it alive as
// long as the handler exists.
void Register(kit::Area& a) {
  auto svc = std::make_shared<UserService>(std::make_shared<UserRepository>(a.handles.pool), a.handles.redis,
                                           a.handles.config.JWT.RefreshTokenExpiry);
  auto g = a.Staff("/users", "users");

  g.Get("/", kit::OK{"Users retrieved successfully"}, [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
    // These fill ListFilter by position, and all five are strings, so a swapped pair would still
    // compile and filter or sort by the wrong value.
    return svc->List(s, p, {q.Get("search"), q.Get("status"), q.Get("role_id"), q.Get("sort_by"), q.Get("sort_order")});
  });
  g.Get("/{id}", kit::OK{"User retrieved successfully"}, [svc](const Scope& s, UserId id) { return svc->Get(s, id); });
  g.Post("/", kit::Created{"User created successfully"},
         [svc](const Actor& a, const kit::Body<CreateUserRequest>& req, const role::Held& held) {
           return Answer(svc->Create(a, held.codes, *req));
         })
      .Hashing();
  g.Put("/{id}", kit::OK{"User updated successfully"},
        [svc](const Actor& a, UserId id, const kit::Json<UpdateUserRequest>& req,
              const role::Held& held) -> kit::Result<UserResponse> {
          // The rules run here by hand so that the empty fields can be merged into their failures
          // before the service sees the request.
          if (auto refused = UpdateErrors(*req)) return std::unexpected(std::move(*refused));
          return Answer(svc->Update(a, id, held.codes, *req));
        })
      .Hashing();  // an update may carry a new password
  g.Delete("/{id}", kit::NoContent{}, [svc](const Actor& a, UserId id, const role::Held& held) {
    // A delete assigns no roles, so the role_ids case of Answer cannot arise.
    return role::Granted(svc->Delete(a, id, held.codes));
  });
}

}  // namespace area::user
