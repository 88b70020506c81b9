// The MTBM register under /mtbm, codes medical_records:read|write|delete.
#include <memory>

#include "area/mtbm/records.hpp"
#include "area/register_frame/face.hpp"
#include "area/register_frame/face_routes.hpp"
#include "frame/kit/area.hpp"

namespace area::mtbm {

// Builds one MTBM register on the area's pool and audit handles and passes it, with a staff group
// for /mtbm, to the route declarations shared with the other registers.
void Register(kit::Area& a) {
  auto reg = std::make_shared<const register_frame::Register<MtbmAssessmentRegister>>(a.handles.pool, a.handles.audit);
  auto g = a.Staff("/mtbm", "medical_records");
  // The messages are told apart by position alone, so swapping two still compiles.
  register_frame::DeclareRoutes(
      g, reg,
      {"MTBM assessment retrieved", "MTBM assessment created", "MTBM assessment updated", "MTBM assessment deleted"});
}

}  // namespace area::mtbm
