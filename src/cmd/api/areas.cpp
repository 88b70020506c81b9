// The list of areas. An area is its folder src/area/<name>/ with a
// registration `void area::<name>::Register(kit::Area&)`, and one line here.
// The order is the order of registration; routes do not depend on it.
#include "cmd/api/areas.hpp"

#include "area/auth/bootstrap.hpp"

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

#define DECLARE_AREA(name)   \
  namespace area::name {     \
  void Register(kit::Area&); \
  }
SERVER_AREAS(DECLARE_AREA)
#undef DECLARE_AREA

namespace api {

namespace {
// The first administrator of a fresh installation.
void Prepare(const platform::Context& ctx, const kit::Handles& handles) {
  area::auth::BootstrapFirstAdmin(ctx, handles.pool, handles.config.Admin);
}
}  // namespace

const kit::AreaList& Areas() {
#define AREA_ENTRY(name) kit::AreaEntry{#name, &area::name::Register},
  static const kit::AreaList areas{{SERVER_AREAS(AREA_ENTRY)}, &Prepare};
#undef AREA_ENTRY
  return areas;
}

}  // namespace api
