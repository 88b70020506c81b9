// The family-planning register under /kb, codes medical_records:read|write|delete:
// the assessment of a visit (no read by its own id, no delete) and its
// observations.
#include <memory>
#include <string>
#include <vector>

#include "area/emr/face.hpp"
#include "area/kb/records.hpp"
#include "area/register_frame/routes.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"
#include "frame/response/response.hpp"
#include "platform/db/db.hpp"

namespace area::kb {

namespace {

namespace db = platform::db;
using platform::Actor;
using platform::Expected;
using platform::Fail;
using platform::Scope;
using register_frame::Absent;
using register_frame::Fault;
using Assessments = register_frame::Register<KbAssessmentRegister>;
using register_frame::RecordId;

constexpr auto kObservationAll = db::AllColumns<KbObservation>();
constexpr auto kObservationInsert = db::ColumnsExcept<KbObservation>({"id", "created_at", "updated_at"});

// The assessment's observations, the latest return visit first.
Expected<std::vector<KbObservation>> Observations(const db::Pool& pool, const platform::Context& ctx,
                                                  const platform::Uuid& assessment) {
  return pool.Select<KbObservation>(ctx,
                                    "SELECT " + db::Columns(kObservationAll) +
                                        " FROM kb_observations WHERE kb_assessment_id = $1"
                                        " ORDER BY tanggal_datang DESC, created_at DESC, id",
                                    assessment);
}

// Adds the observation to an assessment of the actor's centre, which stays
// locked against its visit's change until the row is in.
Expected<KbObservationResponse> CreateObservation(const db::Pool& pool, const Actor& a,
                                                  const CreateKbObservationRequest& req) {
  KbObservation obs;
  platform::CopyMembers(obs, req);
  obs.created_by = a.user_id;
  obs.updated_by = a.user_id;
  bool found = false;
  auto done = pool.InTx(a.ctx, [&](db::Tx& tx) -> Expected<void> {
    auto row = tx.QueryRow(a.ctx,
                           "SELECT 1 FROM kb_assessments k JOIN visits v ON v.id = k.visit_id"
                           " WHERE k.id = $1 AND v.puskesmas_id = $2 FOR SHARE OF k",
                           obs.kb_assessment_id, a.puskesmas_id);
    if (!row) return Fail(row.error());
    if (!*row) return {};
    found = true;
    db::Args args;
    std::string sql = "INSERT INTO kb_observations " + db::InsertList(args, obs, kObservationInsert) +
                      " RETURNING id, created_at, updated_at";
    auto in = tx.SelectInto(a.ctx, obs, sql, args);
    if (!in) return Fail(in.error());
    return {};
  });
  if (!done) return Fail(Fault(done.error(), "Failed to create KB observation"));
  if (!found) return Fail(Absent("KB Assessment not found"));
  return platform::Copied<KbObservationResponse>(obs);
}

// Deletes an observation of an assessment of the centre.
Expected<void> DeleteObservation(const db::Pool& pool, const Scope& s, const platform::Uuid& id) {
  auto n = pool.Exec(s.ctx,
                     "DELETE FROM kb_observations o USING kb_assessments k, visits v"
                     " WHERE o.id = $1 AND k.id = o.kb_assessment_id AND v.id = k.visit_id AND v.puskesmas_id = $2",
                     id, s.puskesmas_id);
  if (!n) return Fail(Fault(n.error(), "Failed to delete KB observation"));
  if (*n == 0) return Fail(Absent("KB Observation not found"));
  return {};
}

// GET /visit/{visitId}: the visit's newest assessment with its observations;
// a visit without one (or one of another centre) is a success without data.
void GetByVisit(const Assessments& reg, const db::Pool& pool, kit::ResponseWriter& w, kit::Request& r) {
  auto visit = platform::Uuid::Parse(r.Param("visitId"));
  if (!visit) return response::BadRequest(w, "Invalid Visit ID");
  const middleware::Caller* c = middleware::CallerOf(r.Ctx());
  if (!c || !c->puskesmas_id) return response::Unauthorized(w, "Unauthorized");
  const Scope s{r.Ctx(), *c->puskesmas_id};
  auto rec = reg.FindByVisit(s, *visit);
  if (!rec) return response::HandleError(w, rec.error());
  if (!*rec) return response::Message(w, 200, "KB Assessment not found");
  auto obs = Observations(pool, s.ctx, (*rec)->id);
  if (!obs) return response::HandleError(w, Fault(obs.error(), "Failed to get KB observations"));
  KbAssessmentResponse out = Assessments::Answer(**rec);
  for (const auto& o : *obs) {
    KbObservationResponse item;
    platform::CopyMembers(item, o);
    out.observations->push_back(std::move(item));
  }
  response::Success(w, 200, "KB Assessment retrieved", out);
}

}  // namespace

void Register(kit::Area& a) {
  auto pool = a.handles.pool;
  auto reg = std::make_shared<const Assessments>(pool, emr::NewMedicalRecords(pool), a.handles.audit);
  auto g = a.Staff("/kb", "medical_records");

  g.Raw("GET", "/visit/{visitId}",
        [reg, pool](kit::ResponseWriter& w, kit::Request& r) { GetByVisit(*reg, *pool, w, r); });
  g.Post("/", kit::Created{"KB Assessment created"},
         [reg](const kit::Json<CreateKbAssessmentRequest>& req, const Actor& a) { return reg->Create(a, *req); });
  g.Put("/{id}", kit::OK{"KB Assessment updated"},
        [reg](RecordId id, const kit::Json<UpdateKbAssessmentRequest>& req, const Actor& a) {
          return reg->Update(a, id, *req);
        });
  g.Post("/observations", kit::Created{"KB Observation created"},
         [pool](const kit::Json<CreateKbObservationRequest>& req, const Actor& a) {
           return CreateObservation(*pool, a, *req);
         });
  g.Delete("/observations/{id}", kit::Done{"KB Observation deleted"},
           [pool](RecordId id, const Actor& a) { return DeleteObservation(*pool, a, id); });
}

}  // namespace area::kb
