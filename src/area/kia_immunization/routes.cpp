// The immunization register under /kia, codes medical_records:read|write|delete.
#include <memory>

#include "area/kia_immunization/records.hpp"
#include "area/register_frame/face.hpp"
#include "area/register_frame/face_routes.hpp"
#include "frame/kit/area.hpp"

namespace area::kia_immunization {

// The register is built once from the area's pool and audit handles and handed on as shared const.
// The four messages are matched by position: retrieved, created, updated, deleted, so a swapped
// pair would compile unnoticed.
void Register(kit::Area& a) {
  auto reg = std::make_shared<const register_frame::Register<KiaImmunizationRegister>>(a.handles.pool, a.handles.audit);
  auto g = a.Staff("/kia", "medical_records");
  register_frame::DeclareRoutes(g, reg,
                                {"KIA Immunization retrieved", "KIA Immunization created", "KIA Immunization updated",
                                 "KIA Immunization deleted"});
}

}  // namespace area::kia_immunization
