// The nutrition register under /nutrition, codes medical_records:read|write|delete.
#include <memory>

#include "area/nutrition/records.hpp"
#include "area/register_frame/face.hpp"
#include "area/register_frame/face_routes.hpp"
#include "frame/kit/area.hpp"

namespace area::nutrition {

// Serves the nutrition form through the shared register routes, under a staff group for
// /nutrition. NutritionAssessmentRegister brings its own answer type and an Overwrite that copies
// the whole form, so an update must carry the values to be kept.
void Register(kit::Area& a) {
  auto reg =
      std::make_shared<const register_frame::Register<NutritionAssessmentRegister>>(a.handles.pool, a.handles.audit);
  auto g = a.Staff("/nutrition", "medical_records");
  register_frame::DeclareRoutes(g, reg,
                                {"Nutrition Assessment retrieved", "Nutrition Assessment created",
                                 "Nutrition Assessment updated", "Nutrition Assessment deleted"});
}

}  // namespace area::nutrition
