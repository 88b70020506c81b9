#pragma once
// The route table: every route the areas declared, with its group, its
// permission code and how it runs (its body limit, its worker pool, its time
// limit, whether the logger, the rate limiter and the audit recorder see
// it, whether it is bounded work), the path values it reads, and the
// mounting of the rows into the route frame. Light on purpose:
// the server's header and the tests that walk the routes include it.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/kit/shape.hpp"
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

// The worker pool the listener runs a route's requests on.
enum class Lane {
  kGeneral,  // every route not marked otherwise
  kLive,     // the liveness probe: a pool of its own, never behind other work
  kProbe,    // readiness and health: they ask the databases
  kHashing,  // hashes or verifies a password (Argon2id): a lane fair between
             // client addresses and bounded (frame/server/hash_lane.hpp)
};

// Where a route's requests run, as its row says (RouteInfo::runs_on).
enum class RunsOn {
  kFiber,    // a fiber of the I/O thread that read it (a body under
             // server::kLoopBodyBytes; a larger one goes to the workers)
  kWorkers,  // the request workers: an upload, bounded work, a time limit of
             // its own, work that grows with its input (Route::OnWorkers)
  kHashing,  // the hashing lane
  kLive,     // the liveness probe's pool (with a trailing slash)
  kProbe,    // the probes' pool
  kInline,   // the I/O thread itself, at exactly its path (the rest: its lane)
};
// "fiber", "workers", "hashing", "live", "probe", "inline".
std::string_view RunsOnName(RunsOn r);

// A path value a route reads through the kit (kit::Id, kit::Path), and the
// message the route refuses a malformed one with (no UUID; not UTF-8).
struct PathValue {
  std::string name;
  bool uuid = false;
  std::string malformed;
};

// The requests of a bounded route (Route::Bounded) that take turns at the
// frame's gate for bounded work (frame/server/work_gate.hpp): every one, or
// those whose query value `query` is one of `values`.
struct BoundedBy {
  std::string query;  // empty: every request
  std::vector<std::string> values;
  [[nodiscard]] bool Picks(const platform::http::Request& r) const;
};

// One declared route, as the route table lists it.
struct RouteInfo {
  std::string area;
  Group group = Group::kStaff;
  std::string method;
  std::string path;     // as served: "/api/v1/patients/{id}"
  std::string code;     // the permission code it demands; empty: none
  bool upload = false;  // takes a file body (the upload size limit applies)
  Lane lane = Lane::kGeneral;
  // A GET (or HEAD) at exactly its path is answered on the listener's I/O
  // thread, without a pool hop; with a trailing slash it takes its lane.
  bool runs_inline = false;
  // Its time limit when longer than the general one (the write time-out);
  // zero: the general one.
  std::chrono::seconds time_limit{0};
  // Whether the logger, the rate limiter and the audit recorder see the
  // requests of its path (they skip a path for every method, at exactly
  // the path as received).
  bool logged = true;
  bool counted = true;
  bool audited = true;
  // Its last path parameter names a person (a card number, a NIK): log
  // lines show the parameter's name in its place, for its path and every
  // path below it.
  bool personal_tail = false;
  // The JSON record its body is decoded into (null: none the kit reads),
  // and whether the route validates it.
  const Shape* body = nullptr;
  bool body_validated = false;
  // The path values it reads through the kit, in the order it reads them.
  std::vector<PathValue> path_values;
  // Its bounded work, if any (Route::Bounded).
  std::optional<BoundedBy> bounded;
  // It runs on the request workers: its area says so (Area::OnWorkers), or
  // the route (Route::OnWorkers).
  bool on_workers = false;
  // Where its requests run, read from all of the above.
  RunsOn runs_on = RunsOn::kFiber;
};

// A row while it is declared; its modifiers change how it is gated and how
// it runs.
class Route {
 public:
  // Demands this code instead of the one the group's rule gives.
  Route& Code(std::string code);
  // Demands no code.
  Route& NoCode();
  // Takes a file body (a POST).
  Route& Upload();
  // Hashes or verifies a password: runs on the hashing lane.
  Route& Hashing();
  // A probe that asks the databases: runs on the probes' pool.
  Route& Probe();
  // The liveness probe: runs on a pool of its own.
  Route& Live();
  // Answered on the I/O thread at exactly its path: a GET of the root group
  // that is Quiet() and whose handler only computes.
  Route& Inline();
  // A longer time limit than the general one (the longer of the two applies).
  Route& TimeLimit(std::chrono::seconds limit);
  // Neither logged nor counted by the rate limiter nor audited (a probe
  // polled every few seconds).
  Route& Quiet();
  // Not counted by the rate limiter (still logged).
  Route& Uncounted();
  // Not recorded by the audit recorder.
  Route& Unaudited();
  // Its last path parameter names a person: hidden in the log lines.
  Route& PersonalTail();
  // Work that holds much memory or a core while it runs (a file built
  // whole): its requests take turns at the frame's gate for bounded work,
  // where a few run at once and a few more wait; beyond that they answer
  // the server's busy answer (503 with Retry-After). Every request of the
  // route, or those whose query value `query` is one of `values`.
  Route& Bounded();
  Route& Bounded(std::string query, std::vector<std::string> values);
  // Work that grows with its input (a body parsed, sorted or normalised
  // whole, a list built from many rows): runs on the request workers, never
  // on a fiber of an I/O thread, whose other connections would wait for it.
  Route& OnWorkers();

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
  Lane lane_ = Lane::kGeneral;
  bool inline_ = false;
  std::chrono::seconds time_limit_{0};
  bool logged_ = true;
  bool counted_ = true;
  bool audited_ = true;
  bool personal_tail_ = false;
  const Shape* body_ = nullptr;
  bool body_validated_ = false;
  std::vector<PathValue> path_values_;
  std::optional<BoundedBy> bounded_;
  bool on_workers_ = false;
};

// Wraps the handler of a bounded route in the frame's gate for bounded work.
using InTurn = std::function<platform::http::Handler(platform::http::Handler)>;

// The routes of every area, mounted into the frame.
class Table {
 public:
  // Checks the declared rows and fills the route table. Throws
  // std::logic_error on a route the frame cannot serve as declared: one that
  // reads the staff caller or demands a code outside the staff groups, portal
  // rows while the frame has no portal gate, a method and path declared
  // twice, a prefix both staff and master, an upload that is no POST, an
  // inline route that is no quiet GET of the root group, a path parameter
  // on a route the logger, the rate limiter or the audit recorder skip (they
  // compare whole paths), a negative time limit, a hidden last path
  // parameter on a path that ends in none, a path value read through the kit
  // that its path does not have, bounded work picked by a query value of
  // no value.
  void Seal(bool has_portal_gate);
  // Registers the rows of a group on the router of its place in the frame
  // (kStaff and kMaster both on the staff group, which carries the staff
  // gates already), each behind the gate of its permission code. The rows of
  // a prefix become one sub-router, for every area that names the prefix.
  // The bounded requests of a bounded route run through in_turn (without
  // it, as any other: the kit's own tests).
  void Mount(Group group, platform::http::Router& r, const InTurn& in_turn = {}) const;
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
  std::set<std::string> on_workers_;  // the areas of Area::OnWorkers
};

// "<resource>:read" for GET, ":delete" for DELETE, ":write" for the rest.
std::string CodeFor(const std::string& resource, const std::string& method);

}  // namespace kit
