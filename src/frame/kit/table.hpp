#pragma once
// The route table: every route the areas declared, with its group, its
// permission code and whether it takes a file body, and the mounting of the
// rows into the route frame. Light on purpose: the server's header and the
// tests that walk the routes include it.
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {
class Router;
}

namespace kit {

class Area;
class Section;

// The groups of the route frame.
enum class Group {
  kRoot,    // outside /api/v1, no token (the probes)
  kOpen,    // /api/v1, no token
  kPortal,  // /api/v1 behind the patient portal's token
  kStaff,   // /api/v1 behind the staff token and the audit recorder
  kMaster,  // /api/v1/master: staff rows that several areas share
};
// "root", "open", "portal", "staff", "master".
std::string_view GroupName(Group g);

// How a row gets its permission code.
enum class Gate {
  kByRule,    // the group's rule for the method
  kNone,      // no code: any caller the group admits
  kExplicit,  // the code given
};

// One declared route, as the route table lists it.
struct RouteInfo {
  std::string area;
  Group group = Group::kStaff;
  std::string method;
  std::string path;     // as served: "/api/v1/patients/{id}"
  std::string code;     // the permission code it demands; empty: none
  bool upload = false;  // takes a file body (the upload size limit applies)
};

// A row while it is declared; its modifiers change how it is gated.
class Route {
 public:
  // Demands this code instead of the one the group's rule gives.
  Route& Code(std::string code);
  // Demands no code.
  Route& NoCode();
  // Takes a file body.
  Route& Upload();

 private:
  friend class Section;
  friend class Table;
  std::string method_;
  std::string path_;  // relative to its section's prefix
  platform::http::Handler handler_;
  Gate gate_ = Gate::kByRule;
  std::string code_;
  bool upload_ = false;
  bool reads_caller_ = false;
};

// The routes of every area, mounted into the frame.
class Table {
 public:
  // Checks the declared rows and fills the route table. Throws
  // std::logic_error on a route the frame cannot serve as declared: one that
  // reads the staff caller or demands a code outside the staff groups, portal
  // rows while the frame has no portal gate, a method and path declared
  // twice, a prefix both staff and master.
  void Seal(bool has_portal_gate);
  // Registers the rows of a group on the router of its place in the frame
  // (kStaff and kMaster both on the staff group, which carries the staff
  // gates already), each behind the gate of its permission code. The rows of
  // a prefix become one sub-router, for every area that names the prefix.
  void Mount(Group group, platform::http::Router& r) const;
  // Every route, in the order of declaration (complete after Seal).
  [[nodiscard]] const std::vector<RouteInfo>& Routes() const { return routes_; }
  // Runs the areas' work to finish at shutdown (Area::OnDrain), in the
  // order registered, once; the server calls it after the request workers
  // have stopped.
  void Drain();

 private:
  friend class Area;
  friend class Section;
  struct SectionData {
    std::string area;
    Group group;
    std::string prefix;
    std::string resource;
    std::vector<Route*> rows;
  };
  size_t AddSection(std::string area, Group group, std::string prefix, std::string resource);
  Route& AddRoute(size_t section, Route route);
  static std::string RowCode(const SectionData& sec, const Route& row);

  std::deque<Route> storage_;
  std::vector<SectionData> sections_;
  std::vector<RouteInfo> routes_;
  std::vector<std::function<void()>> drains_;
};

// "<resource>:read" for GET, ":delete" for DELETE, ":write" for the rest.
std::string CodeFor(const std::string& resource, const std::string& method);

}  // namespace kit
