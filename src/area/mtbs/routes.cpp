// The MTBS register under /mtbs, codes medical_records:read|write|delete.
#include <memory>

#include "area/mtbs/records.hpp"
#include "area/register_frame/face.hpp"
#include "area/register_frame/face_routes.hpp"
#include "frame/kit/area.hpp"

namespace area::mtbs {

// Ties the MTBS form to the shared register routes: MtbsAssessmentRegister supplies the table,
// names and update rule, the pool and audit handles come from the area, and the group sets path
// and permission code.
void Register(kit::Area& a) {
  auto reg = std::make_shared<const register_frame::Register<MtbsAssessmentRegister>>(a.handles.pool, a.handles.audit);
  auto g = a.Staff("/mtbs", "medical_records");
  register_frame::DeclareRoutes(
      g, reg,
      {"MTBS assessment retrieved", "MTBS assessment created", "MTBS assessment updated", "MTBS assessment deleted"});
}

}  // namespace area::mtbs
