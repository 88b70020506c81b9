// The HIV counselling records under /hiv, codes medical_records:read|write.
// A visit of the centre without a record answers 500 "no rows in result
// set", as this register always has; a database failure answers 500 with a
// fixed message, the cause only in the log.
#include <memory>

#include "area/hiv/records.hpp"
#include "area/programme/face.hpp"
#include "frame/kit/area.hpp"
#include "platform/internal.hpp"

namespace area::hiv {

using HivService = programme::VisitRecordService<HivCounseling, CreateHivCounselingRequest>;

void Register(kit::Area& a) {
  auto svc = std::make_shared<const HivService>(a.handles.pool, "hiv_counselings", "HIV counseling");
  auto g = a.Staff("/hiv", "medical_records");

  g.Get("/visit/{visitId}", kit::OK{"HIV counseling retrieved"},
        [svc](kit::Id<"Invalid visit ID", "visitId"> id, const platform::Scope& s) -> kit::Result<HivCounseling> {
          auto found = svc->GetByVisitID(s, id);
          if (!found) return std::unexpected(std::move(found.error()));
          // None is answered as the database's "no rows" failure, and logged so.
          if (!*found)
            return platform::Logged(platform::NewBareError(500, "no rows in result set"),
                                    platform::Error("no HIV counseling for the visit"), "Failed to get HIV counseling",
                                    {{"visit_id", id.value.String()}});
          return std::move(**found);
        });
  g.Post(
      "/", kit::OK{"HIV counseling saved"},
      [svc](const platform::Scope& s, const kit::Json<CreateHivCounselingRequest>& req) -> kit::Result<HivCounseling> {
        // A save names its visit: never a row under the nil id.
        if (req->visit_id.IsNil()) return kit::BadRequest("visit_id is required");
        return svc->Upsert(s, *req);
      });
}

}  // namespace area::hiv
