#pragma once
// Areas register themselves. An area is a folder under src/area/ whose
// registration builds its repositories and services from the shared handles
// and declares its routes in the groups of the route frame:
//
//   namespace area::patient {
//   void Register(kit::Area& a) {
//     auto svc = std::make_shared<PatientService>(std::make_shared<PatientRepository>(a.handles.pool));
//     auto g = a.Staff("/patients", "patients");  // codes patients:read|write|delete
//     g.Get("/{id}", kit::OK{"Patient retrieved successfully"},
//           [svc](PatientId id, const platform::Scope& s) { return svc->GetPatient(s, id); });
//   }
//   }  // namespace area::patient
//
// and one line in the list of areas (src/cmd/api/areas.cpp), which the entry
// hands to the server. The frame mounts the rows behind their gates; the
// server's Routes() lists them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/kit/route.hpp"
#include "frame/kit/shape_of.hpp"
#include "frame/kit/table.hpp"
#include "platform/http/http.hpp"

namespace config {
struct Config;
}
namespace database {
class RedisDB;
}  // namespace database
namespace platform::db {
class Pool;
}
namespace audit {
class AuditService;
}
namespace email {
class Sender;
}

namespace kit {

// What every area may build on; made once by the server, read-only after.
struct Handles {
  const config::Config& config;
  std::shared_ptr<platform::db::Pool> pool;    // the one pool: every repository's, and the health probes'
  std::shared_ptr<database::RedisDB> redis;    // null when Redis was unreachable at start-up
  std::shared_ptr<audit::AuditService> audit;  // the audit trail (its recorder is the frame's)
  std::shared_ptr<email::Sender> email;        // the one mail sender
};

// The rows of one group under one prefix.
class Section {
 public:
  template <class Reply, class F>
  Route& Get(std::string path, Reply reply, F fn) {
    return Add("GET", std::move(path), std::move(reply), std::move(fn));
  }
  template <class Reply, class F>
  Route& Post(std::string path, Reply reply, F fn) {
    return Add("POST", std::move(path), std::move(reply), std::move(fn));
  }
  template <class Reply, class F>
  Route& Put(std::string path, Reply reply, F fn) {
    return Add("PUT", std::move(path), std::move(reply), std::move(fn));
  }
  template <class Reply, class F>
  Route& Delete(std::string path, Reply reply, F fn) {
    return Add("DELETE", std::move(path), std::move(reply), std::move(fn));
  }
  // A handler that writes its own answer: bytes that are no envelope (a
  // download), or a handler not moved to the adapter yet.
  Route& Raw(std::string method, std::string path, platform::http::Handler h);

 private:
  friend class Area;
  Section(Table* table, size_t index) : table_(table), index_(index) {}
  template <class Reply, class F>
  Route& Add(std::string method, std::string path, Reply reply, F fn) {
    constexpr bool reads_caller = ReadsCaller<F>();
    const BodyOf body = BodyOfRoute<F>();
    std::vector<PathValue> path_values = PathValuesOfRoute<F>();
    Route& r = NewRoute(std::move(method), std::move(path), Adapt(std::move(reply), std::move(fn)));
    MarkReadsCaller(r, reads_caller);
    MarkBody(r, body.shape, body.validated);
    MarkPathValues(r, std::move(path_values));
    return r;
  }
  // The path values a route function reads through the kit.
  template <class A>
  static void TakePathValue(std::vector<PathValue>& out) {
    if constexpr (requires { A::kPathValue; })
      out.push_back({std::string(A::kPathValue), A::kUuid, std::string(A::kMalformed)});
  }
  template <class F>
  static std::vector<PathValue> PathValuesOfRoute() {
    using Args = typename detail::Signature<F>::Args;
    std::vector<PathValue> out;
    [&]<class... A>(std::tuple<A...>*) { (TakePathValue<A>(out), ...); }(static_cast<Args*>(nullptr));
    return out;
  }
  // The body record a route function takes, if any.
  struct BodyOf {
    const Shape* shape = nullptr;
    bool validated = false;
  };
  template <class A>
  static void TakeBody(BodyOf& out) {
    if constexpr (requires { typename A::value_type; }) {
      using T = typename A::value_type;
      if constexpr (std::is_same_v<A, Body<T>>) {
        out = {&ShapeOf<T>(), true};
      } else if constexpr (std::is_same_v<A, Json<T>>) {
        // A record decoded only is validated by its route when it declares rules.
        out = {&ShapeOf<T>(), validator::detail::HasRules<T>};
      }
    }
  }
  template <class F>
  static BodyOf BodyOfRoute() {
    using Args = typename detail::Signature<F>::Args;
    BodyOf out;
    [&]<class... A>(std::tuple<A...>*) { (TakeBody<A>(out), ...); }(static_cast<Args*>(nullptr));
    return out;
  }
  Route& NewRoute(std::string method, std::string path, platform::http::Handler h);
  static void MarkReadsCaller(Route& r, bool reads);
  static void MarkBody(Route& r, const Shape* shape, bool validated);
  static void MarkPathValues(Route& r, std::vector<PathValue> values);

  Table* table_;
  size_t index_;
};

// What an area's registration receives: the handles and the groups.
class Area {
 public:
  Area(Table& table, const Handles& handles, std::string name)
      : handles(handles), table_(&table), name_(std::move(name)) {}

  const Handles& handles;

  // Outside /api/v1; no token.
  Section Root();
  // /api/v1<prefix>; no token.
  Section Open(std::string prefix = "");
  // /api/v1<prefix> behind the staff token. By rule a row demands
  // resource + ":read" for GET, ":delete" for DELETE and ":write" for the
  // other methods; an empty resource demands no code. An empty prefix puts
  // the rows straight into the staff group; any other prefix is one
  // sub-router, shared by every area that names it.
  Section Staff(std::string prefix, std::string resource);
  // /api/v1/master, the reference data and the lists other areas pick from:
  // reads demand no code, every other method "master:write".
  Section Master();
  // /api/v1<prefix> behind the patient portal's token (rows of no code that
  // read the patient, never the staff caller).
  Section Portal(std::string prefix);
  // Work to finish at shutdown, after the last request has returned and
  // before the database closes (entries still queued for writing).
  void OnDrain(std::function<void()> fn);
  // Its requests run on the request workers instead of on the I/O thread
  // that read them: handlers that wait on more than the databases and Redis
  // (calls to other services, files on disk) or compute long.
  void OnWorkers();

 private:
  Section Make(Group group, std::string prefix, std::string resource);
  Table* table_;
  std::string name_;
};

// A handler method of an object as a route handler (for Section::Raw).
template <class H>
platform::http::Handler Bind(std::shared_ptr<H> h,
                             void (H::*fn)(platform::http::ResponseWriter&, platform::http::Request&)) {
  return [h = std::move(h), fn](platform::http::ResponseWriter& w, platform::http::Request& r) { ((*h).*fn)(w, r); };
}

// A registration, as the list of areas holds it.
struct AreaEntry {
  const char* name;
  void (*Register)(Area&);
};

// The areas a server serves, as the entry hands them to it: the
// registrations in the order they declare their routes, and what the areas
// do once per start before they register (the first administrator of a
// fresh installation); null for nothing.
struct AreaList {
  std::vector<AreaEntry> areas;
  void (*prepare)(const platform::Context& ctx, const Handles& handles) = nullptr;
};

}  // namespace kit
