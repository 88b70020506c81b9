// The list of areas. An area is its folder src/area/<name>/ with a
// registration `void area::<name>::Register(kit::Area&)`, and one line here.
// The order is the order of registration; routes do not depend on it.
#include "frame/server/areas.hpp"

#include "area/auth/bootstrap.hpp"

// The row name is used twice: as the namespace under area:: and, in Areas(), as the entry's text.
// A row whose folder defines no matching Register therefore fails at link time. Every row but the
// last needs its trailing backslash, or the macro ends there.
#define SERVER_AREAS(AREA) \
  AREA(health)             \
  AREA(auth)               \
  AREA(audit)              \
  AREA(puskesmas)          \
  AREA(settings)           \
  AREA(user)               \
  AREA(role)               \
  AREA(file)               \
  AREA(master)             \
  AREA(clinic)             \
  AREA(patient)            \
  AREA(visit)              \
  AREA(emr)                \
  AREA(igd)                \
  AREA(inpatient)          \
  AREA(laboratory)         \
  AREA(radiology)          \
  AREA(programme)          \
  AREA(tb)                 \
  AREA(ims)                \
  AREA(hiv)                \
  AREA(pharmacy)           \
  AREA(bpjs)               \
  AREA(billing)            \
  AREA(dashboard)          \
  AREA(maternal)           \
  AREA(referral)           \
  AREA(webhook)            \
  AREA(satusehat)          \
  AREA(portal)             \
  AREA(kia_immunization)   \
  AREA(kb)                 \
  AREA(mtbs)               \
  AREA(mtbm)               \
  AREA(nutrition)          \
  AREA(pkpr)               \
  AREA(report)             \
  AREA(dental)

// Expanded before namespace server opens, because inside it these would declare
// server::area::health and the like instead of the global area functions.
#define DECLARE_AREA(name)   \
  namespace area::name {     \
  void Register(kit::Area&); \
  }
SERVER_AREAS(DECLARE_AREA)
#undef DECLARE_AREA

namespace server {

const std::vector<kit::AreaEntry>& Areas() {
#define AREA_ENTRY(name) kit::AreaEntry{#name, &area::name::Register},
  // AREA_ENTRY(health) gives the pair "health" and &area::health::Register. Each expansion ends in
  // a comma, and the last one is legal in a braced list. The static is built once, on the first
  // call, so the returned reference stays valid between calls.
  static const std::vector<kit::AreaEntry> areas = {SERVER_AREAS(AREA_ENTRY)};
#undef AREA_ENTRY
  return areas;
}

void PrepareAreas(const platform::Context& ctx, const std::shared_ptr<platform::db::Pool>& pool,
                  const config::Config& cfg) {
  area::auth::BootstrapFirstAdmin(ctx, pool, cfg.Admin);
}

}  // namespace server
