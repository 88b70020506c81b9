/*
 * Turns rows of route data into registered routes. RegisterStaffGroup opens a sub-router at the
 * group's prefix, and RegisterRows asks RowCode for each row's permission code there. A row with a
 * code gets its own RequirePermission gate; an empty code means the handler is registered without
 * one.
 */
#include "server/routes.hpp"

#include "middleware/auth.hpp"

namespace server {

std::string CodeFor(const std::string& resource, const std::string& method) {
  if (method == "GET") return resource + ":read";
  if (method == "DELETE") return resource + ":delete";
  // Every method other than GET and DELETE ends here: "users" with PUT gives "users:write".
  return resource + ":write";
}

std::string RowCode(const std::string& resource, const RouteRow& row) {
  switch (row.gate) {
    case Gate::None: return {};
    case Gate::Explicit: return row.code;
    case Gate::ByRule: return resource.empty() ? std::string() : CodeFor(resource, row.method);
  }
  // Reached only if gate holds a value outside the enum.
  return {};
}

void RegisterRows(platform::http::Router& r, const std::string& resource, const std::vector<RouteRow>& rows) {
  for (const auto& row : rows) {
    std::string code = RowCode(resource, row);
    if (code.empty()) {
      r.Handle(row.method, row.path, row.handler);
    } else {
      r.With({middleware::RequirePermission(code)}).Handle(row.method, row.path, row.handler);
    }
  }
}

void RegisterStaffGroup(platform::http::Router& r, const StaffGroup& g) {
  r.Route(g.prefix, [&](platform::http::Router& sub) { RegisterRows(sub, g.resource, g.rows); });
}

}  // namespace server
