/*
 * Collects the routes that areas declare, checks them and registers them on a router. An Area
 * opens a Section, which is an index into the shared Table; the Section appends Route rows there,
 * and the chained setters change the stored row in place. Once the areas have declared their rows,
 * Seal turns each into a RouteInfo and throws std::logic_error on a contradiction. Mount then
 * registers the rows of one group and does none of those checks itself. Both take a row's
 * permission code from RowCode, so the code listed is the code demanded.
 */
#include "frame/kit/area.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "frame/middleware/auth.hpp"
#include "platform/http/router.hpp"

namespace kit {

// ---------------------------------------------------------------- adapter pieces

namespace detail {
const middleware::Caller* CallerOf(const Request& r) { return middleware::CallerOf(r.Ctx()); }

void WriteBytes(ResponseWriter& w, int status, std::string bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.WriteOwned(std::move(bytes));
}
}  // namespace detail

// ---------------------------------------------------------------- declaring

std::string_view GroupName(Group g) {
  switch (g) {
    case Group::kRoot:
      return "root";
    case Group::kOpen:
      return "open";
    case Group::kPortal:
      return "portal";
    case Group::kStaff:
      return "staff";
    case Group::kMaster:
      return "master";
  }
  return "";
}

// Methods other than GET and DELETE count as writes: "patients" with PUT or POST gives
// "patients:write". The comparison is case-sensitive, so methods must be declared in capitals.
std::string CodeFor(const std::string& resource, const std::string& method) {
  if (method == "GET") return resource + ":read";
  if (method == "DELETE") return resource + ":delete";
  return resource + ":write";
}

// Replaces the code that RowCode would derive from the section. Code and NoCode set the same gate,
// so the later call wins.
Route& Route::Code(std::string code) {
  gate_ = Gate::kExplicit;
  code_ = std::move(code);
  return *this;
}
Route& Route::NoCode() {
  gate_ = Gate::kNone;
  code_.clear();
  return *this;
}
Route& Route::Upload() {
  upload_ = true;
  return *this;
}
// Hashing, Probe and Live share one field: the last call decides the lane.
Route& Route::Hashing() {
  lane_ = Lane::kHashing;
  return *this;
}
Route& Route::Probe() {
  lane_ = Lane::kProbe;
  return *this;
}
Route& Route::Live() {
  lane_ = Lane::kLive;
  return *this;
}
// Takes precedence over a lane in RunsOnOf. CheckHowItRuns accepts it just for a GET of the root
// group that is neither logged nor counted, so it goes together with Quiet.
Route& Route::Inline() {
  inline_ = true;
  return *this;
}
// Any limit other than zero also moves a row of the general lane to the workers; a negative one is
// refused by Seal.
Route& Route::TimeLimit(std::chrono::seconds limit) {
  time_limit_ = limit;
  return *this;
}
Route& Route::Quiet() {
  logged_ = counted_ = audited_ = false;
  return *this;
}
Route& Route::Uncounted() {
  counted_ = false;
  return *this;
}
Route& Route::Unaudited() {
  audited_ = false;
  return *this;
}
Route& Route::PersonalTail() {
  personal_tail_ = true;
  return *this;
}
// The empty query name means that each request of the route takes its turn, see BoundedBy::Picks.
Route& Route::Bounded() {
  bounded_ = BoundedBy{};
  return *this;
}
Route& Route::Bounded(std::string query, std::vector<std::string> values) {
  bounded_ = BoundedBy{std::move(query), std::move(values)};
  return *this;
}

// Matters for rows of the general lane; a lane or Inline is looked at first in RunsOnOf.
Route& Route::OnWorkers() {
  on_workers_ = true;
  return *this;
}

std::string_view RunsOnName(RunsOn r) {
  switch (r) {
    case RunsOn::kFiber:
      return "fiber";
    case RunsOn::kWorkers:
      return "workers";
    case RunsOn::kHashing:
      return "hashing";
    case RunsOn::kLive:
      return "live";
    case RunsOn::kProbe:
      return "probe";
    case RunsOn::kInline:
      return "inline";
  }
  return "fiber";
}

bool BoundedBy::Picks(const platform::http::Request& r) const {
  if (query.empty()) return true;
  const std::string value = r.Query(query);
  return std::ranges::find(values, value) != values.end();
}

// Unlike Add, this sets no marks for the caller, the body or the path values, so Seal cannot check
// what a raw handler reads.
Route& Section::Raw(std::string method, std::string path, platform::http::Handler h) {
  return NewRoute(std::move(method), std::move(path), std::move(h));
}

void Section::MarkReadsCaller(Route& r, bool reads) { r.reads_caller_ = reads; }

void Section::MarkBody(Route& r, const Shape* shape, bool validated) {
  r.body_ = shape;
  r.body_validated_ = validated;
}

void Section::MarkPathValues(Route& r, std::vector<PathValue> values) { r.path_values_ = std::move(values); }

// The reference returned is to the row kept in the table, not to the local r, so setters chained
// by the area still take effect until Seal and Mount read the row.
Route& Section::NewRoute(std::string method, std::string path, platform::http::Handler h) {
  Route r;
  r.method_ = std::move(method);
  r.path_ = std::move(path);
  r.handler_ = std::move(h);
  return table_->AddRoute(index_, std::move(r));
}

Section Area::Make(Group group, std::string prefix, std::string resource) {
  return Section(table_, table_->AddSection(name_, group, std::move(prefix), std::move(resource)));
}
Section Area::Root() { return Make(Group::kRoot, "", ""); }
Section Area::Open(std::string prefix) { return Make(Group::kOpen, std::move(prefix), ""); }
Section Area::Staff(std::string prefix, std::string resource) {
  return Make(Group::kStaff, std::move(prefix), std::move(resource));
}
Section Area::Master() { return Make(Group::kMaster, "/master", "master"); }
Section Area::Portal(std::string prefix) { return Make(Group::kPortal, std::move(prefix), ""); }
void Area::OnDrain(std::function<void()> fn) { table_->drains_.push_back(std::move(fn)); }

// Kept by area name and looked up in Seal, so it covers all sections of the area, including rows
// declared before this call.
void Area::OnWorkers() { table_->on_workers_.insert(name_); }

// The list is moved out before it runs: a second Drain does not repeat the work, and a function
// that adds another one does not disturb the loop.
void Table::Drain() {
  auto drains = std::move(drains_);
  drains_.clear();
  for (auto& fn : drains) fn();
}

// Gives back an index because a reference into sections_ could dangle when later sections make it
// grow.
size_t Table::AddSection(std::string area, Group group, std::string prefix, std::string resource) {
  sections_.push_back(SectionData{std::move(area), group, std::move(prefix), std::move(resource), {}});
  return sections_.size() - 1;
}

// Sections and callers hold addresses of stored rows, so storage_ must be a container that does
// not move its elements when it grows.
Route& Table::AddRoute(size_t section, Route route) {
  storage_.push_back(std::move(route));
  sections_[section].rows.push_back(&storage_.back());
  return storage_.back();
}

// ---------------------------------------------------------------- mounting

namespace {

// The full path for the route list and the messages of Seal. For the staff prefix "/patients", "/"
// gives "/api/v1/patients" and "/{id}" gives "/api/v1/patients/{id}". The root group ignores its
// prefix.
std::string ServedPath(Group group, const std::string& prefix, const std::string& path) {
  std::string base;
  switch (group) {
    case Group::kRoot:
      return path;
    case Group::kOpen:
    case Group::kPortal:
    case Group::kStaff:
    case Group::kMaster:
      base = "/api/v1" + prefix;
      break;
  }
  if (path == "/" && !prefix.empty()) return base;
  return base + path;
}

void Register(platform::http::Router& r, const std::string& method, const std::string& path,
              const platform::http::Handler& h, const std::string& code) {
  if (code.empty()) {
    r.Handle(method, path, h);
  } else {
    r.With({middleware::RequirePermission(code)}).Handle(method, path, h);
  }
}

// The handler of a row. Its bounded requests take their turn at the gate
// for bounded work. An upload's body is dropped by the listener when its
// caller's token did not verify, for the staff gate to refuse; should the
// gate admit the caller all the same, the upload is refused as too large
// rather than taken as empty.
platform::http::Handler HandlerOf(platform::http::Handler h, bool upload, const std::optional<BoundedBy>& bounded,
                                  const InTurn& in_turn) {
  // Without an in_turn function the bounds have no effect here and the handler stays as it is.
  if (bounded && in_turn) {
    // h is not moved, because the case below still needs it as the handler that takes no turn.
    platform::http::Handler turned = in_turn(h);
    if (bounded->query.empty()) {
      h = std::move(turned);
    } else {
      // The choice falls per request: those whose query value is listed go through the gate, the
      // others run at once. The lambda owns its copy of the bounds, so it does not depend on the
      // row.
      h = [by = *bounded, plain = std::move(h), turned = std::move(turned)](ResponseWriter& w, Request& r) {
        if (by.Picks(r)) return turned(w, r);
        plain(w, r);
      };
    }
  }
  if (!upload) return h;
  // This check is wrapped around the gate for bounded work, so an upload whose body was dropped
  // gets its 413 without waiting for a turn.
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (r.body_dropped) return response::Err(w, 413, "Request body too large", {});
    h(w, r);
  };
}

// The properties of how a route runs that the frame can honour only in
// some combinations.
void CheckHowItRuns(const RouteInfo& info, const std::string& what) {
  if (info.upload && info.method != "POST") throw std::logic_error(what + " takes a file but is no POST");
  if (info.runs_inline && (info.method != "GET" || info.group != Group::kRoot || info.logged || info.counted))
    throw std::logic_error(what + " runs inline but is no quiet GET of the root group");
  // One switched-off property is enough to forbid parameters and wildcards, since such a row is
  // recognized by its literal path.
  const bool skipped = !info.logged || !info.counted || !info.audited;
  if (skipped && info.path.find_first_of("{*") != std::string::npos)
    throw std::logic_error(what + " is skipped by path but has a path parameter");
  if (info.time_limit < std::chrono::seconds::zero()) throw std::logic_error(what + " has a negative time limit");
  // "/reset/{token}" passes, "/reset/{token}/use" does not.
  if (info.personal_tail && (info.path.empty() || info.path.back() != '}'))
    throw std::logic_error(what + " hides its last path parameter but ends in none");
  // The name must stand in the path exactly as "{name}"; a typo in kit::Id or kit::Path thus stops
  // the start instead of failing requests.
  for (const PathValue& v : info.path_values)
    if (info.path.find("{" + v.name + "}") == std::string::npos)
      throw std::logic_error(what + " reads the path value " + v.name + " that its path does not have");
  if (info.bounded && !info.bounded->query.empty() && info.bounded->values.empty())
    throw std::logic_error(what + " is bounded by the query value " + info.bounded->query + " but names no value");
}

// Where a row's requests run: its lane, else the workers for whatever may
// take long or grow with its input, else a fiber of its I/O thread.
RunsOn RunsOnOf(const RouteInfo& info) {
  // Tested before the lane, so an inline row ignores any lane it was given.
  if (info.runs_inline) return RunsOn::kInline;
  switch (info.lane) {
    case Lane::kLive:
      return RunsOn::kLive;
    case Lane::kProbe:
      return RunsOn::kProbe;
    case Lane::kHashing:
      return RunsOn::kHashing;
    case Lane::kGeneral:
      break;
  }
  // Reached by the general lane alone: an upload in the hashing lane stays there. A route bounded
  // for just some query values moves to the workers as a whole.
  if (info.upload || info.bounded || info.time_limit.count() != 0 || info.on_workers) return RunsOn::kWorkers;
  return RunsOn::kFiber;
}

}  // namespace

// The empty string means that no code is demanded. By rule, a master GET gives none while its PUT
// and DELETE both give "master:write", and a staff DELETE on "patients" gives "patients:delete".
// Rows of the other groups get none unless they name one, which Seal then refuses.
std::string Table::RowCode(const SectionData& sec, const Route& row) {
  switch (row.gate_) {
    case Gate::kNone:
      return {};
    case Gate::kExplicit:
      return row.code_;
    case Gate::kByRule:
      if (sec.group == Group::kMaster) return row.method_ == "GET" ? std::string() : sec.resource + ":write";
      if (sec.group == Group::kStaff && !sec.resource.empty()) return CodeFor(sec.resource, row.method_);
      return {};
  }
  return {};
}

// Rebuilds routes_ from the start and stops at the first contradiction by throwing, so the list is
// complete only when this returns. The portal gate is asked for only if a portal row exists.
void Table::Seal(bool has_portal_gate) {
  routes_.clear();
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> staff_prefixes, master_prefixes;
  for (const SectionData& sec : sections_) {
    const bool staff = sec.group == Group::kStaff || sec.group == Group::kMaster;
    if (!sec.prefix.empty()) {
      if (sec.group == Group::kStaff) staff_prefixes.insert(sec.prefix);
      if (sec.group == Group::kMaster) master_prefixes.insert(sec.prefix);
    }
    for (const Route* row : sec.rows) {
      RouteInfo info;
      info.area = sec.area;
      info.group = sec.group;
      info.method = row->method_;
      info.path = ServedPath(sec.group, sec.prefix, row->path_);
      info.code = RowCode(sec, *row);
      info.upload = row->upload_;
      info.lane = row->lane_;
      info.runs_inline = row->inline_;
      info.time_limit = row->time_limit_;
      info.logged = row->logged_;
      info.counted = row->counted_;
      info.audited = row->audited_;
      info.personal_tail = row->personal_tail_;
      info.body = row->body_;
      info.body_validated = row->body_validated_;
      info.path_values = row->path_values_;
      info.bounded = row->bounded_;
      // Either the row or its whole area may ask for the workers. This and the fields above must
      // be filled before RunsOnOf reads them.
      info.on_workers = row->on_workers_ || on_workers_.contains(sec.area);
      info.runs_on = RunsOnOf(info);
      const std::string what = "route " + info.method + " " + info.path;
      CheckHowItRuns(info, what);
      // Here staff includes the master group.
      if (row->reads_caller_ && !staff)
        throw std::logic_error(what + " reads the staff caller outside the staff group");
      if (!info.code.empty() && !staff) throw std::logic_error(what + " demands a code outside the staff group");
      if (sec.group == Group::kPortal && !has_portal_gate)
        throw std::logic_error(what + ": the frame has no portal gate");
      // Compares full paths across sections and areas: "/" under the staff prefix "/patients"
      // clashes with "/patients" under an empty prefix.
      if (!seen.emplace(info.method, info.path).second) throw std::logic_error(what + " is declared twice");
      routes_.push_back(std::move(info));
    }
  }
  // Mount gathers prefixes per group, so a prefix used by both groups would be mounted as two
  // separate sub-routers.
  for (const auto& p : staff_prefixes)
    if (master_prefixes.count(p)) throw std::logic_error("prefix " + p + " is used by the staff and the master group");
}

// Rows are registered without the "/api/v1" that ServedPath adds, so for groups other than root
// the router passed in must already stand at that base.
void Table::Mount(Group group, platform::http::Router& r, const InTurn& in_turn) const {
  // Rows under one prefix, from every area that names it, in declaration order.
  std::vector<std::pair<std::string, std::vector<std::pair<const SectionData*, const Route*>>>> subrouters;
  for (const SectionData& sec : sections_) {
    if (sec.group != group) continue;
    for (const Route* row : sec.rows) {
      // Staff and master rows with a prefix go to a sub-router; the rest are registered on r with
      // the prefix written in front.
      const bool direct =
          group == Group::kRoot || sec.prefix.empty() || group == Group::kOpen || group == Group::kPortal;
      if (direct) {
        Register(r, row->method_, sec.prefix + row->path_,
                 HandlerOf(row->handler_, row->upload_, row->bounded_, in_turn), RowCode(sec, *row));
        continue;
      }
      // A linear search over a vector keeps the prefixes in the order they first appear, and lets
      // two areas that name "/patients" share one sub-router.
      auto it =
          std::find_if(subrouters.begin(), subrouters.end(), [&](const auto& s) { return s.first == sec.prefix; });
      if (it == subrouters.end()) {
        subrouters.emplace_back(sec.prefix, std::vector<std::pair<const SectionData*, const Route*>>{});
        it = subrouters.end() - 1;
      }
      it->second.emplace_back(&sec, row);
    }
  }
  for (const auto& [prefix, rows] : subrouters) {
    // Captures the loop's rows and in_turn by reference, so the router must run this before Mount
    // returns.
    r.Route(prefix, [&](platform::http::Router& sub) {
      for (const auto& [sec, row] : rows)
        Register(sub, row->method_, row->path_, HandlerOf(row->handler_, row->upload_, row->bounded_, in_turn),
                 RowCode(*sec, *row));
    });
  }
}

}  // namespace kit
