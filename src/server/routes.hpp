#pragma once
// The route table as data: each area lists its rows (method, path, handler,
// permission code); the frame registers them with their gates.
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.hpp"

namespace server {

// A handler method of an object as a route handler.
template <class H>
platform::http::Handler Bind(H* h, void (H::*fn)(platform::http::ResponseWriter&, platform::http::Request&)) {
  return [h, fn](platform::http::ResponseWriter& w, platform::http::Request& r) { (h->*fn)(w, r); };
}

// How a staff row gets its permission code.
enum class Gate { ByRule, None, Explicit };

struct RouteRow {
  std::string method;
  std::string path;  // relative to its group
  platform::http::Handler handler;
  Gate gate = Gate::ByRule;
  std::string code;  // with Gate::Explicit
};

inline RouteRow Row(std::string method, std::string path, platform::http::Handler h) {
  return RouteRow{std::move(method), std::move(path), std::move(h), Gate::ByRule, {}};
}
inline RouteRow RowNoCode(std::string method, std::string path, platform::http::Handler h) {
  return RouteRow{std::move(method), std::move(path), std::move(h), Gate::None, {}};
}
inline RouteRow RowWithCode(std::string method, std::string path, platform::http::Handler h, std::string code) {
  return RouteRow{std::move(method), std::move(path), std::move(h), Gate::Explicit, std::move(code)};
}

// A group of the staff part: a prefix (a sub-router), the resource of its
// permission codes and its rows.
struct StaffGroup {
  std::string prefix;
  std::string resource;
  std::vector<RouteRow> rows;
};

// "read" for GET, "write" for POST and PUT, "delete" for DELETE.
std::string CodeFor(const std::string& resource, const std::string& method);
// The code a row demands, or empty for none.
std::string RowCode(const std::string& resource, const RouteRow& row);
// Registers rows on a router, each behind its own gate where it has a code.
void RegisterRows(platform::http::Router& r, const std::string& resource, const std::vector<RouteRow>& rows);
// Mounts the group as a sub-router of r.
void RegisterStaffGroup(platform::http::Router& r, const StaffGroup& g);

}  // namespace server
