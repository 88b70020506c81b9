// The health-centre registry under /puskesmas.
#include <memory>
#include <optional>
#include <string>

#include "area/puskesmas/repository.hpp"
#include "area/puskesmas/service.hpp"
#include "frame/kit/area.hpp"

namespace area::puskesmas {

namespace {

using PuskesmasId = kit::Id<"Invalid puskesmas ID">;

// The usual boolean words; anything else means no filter.
std::optional<bool> BoolFilter(const std::string& v) {
  // Only these exact spellings count: "yes" or "tRUE" gives no filter instead of an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void Register(kit::Area& a) {
  auto svc = std::make_shared<PuskesmasService>(std::make_shared<PuskesmasRepository>(a.handles.pool));
  auto g = a.Staff("/puskesmas", "puskesmas");

  g.Get("/", kit::OK{"Puskesmas retrieved"},
        [svc](const platform::Context& ctx, pagination::Params p, const kit::Query& q) {
          // The braces fill ListFilter in its field order. Three of the four values are strings,
          // so swapping two fields there would still compile and mix up the search and sort words.
          // The sort words go on unchecked, as the repository falls back to its defaults.
          return svc->List(ctx, p,
                           {q.Get("search"), BoolFilter(q.Get("is_active")), q.Get("sort_by"), q.Get("sort_order")});
        });
  g.Get("/{id}", kit::OK{"Puskesmas retrieved"},
        [svc](const platform::Context& ctx, PuskesmasId id) { return svc->GetByID(ctx, id); });
  g.Post("/", kit::Created{"Puskesmas created"},
         [svc](const platform::Context& ctx, const kit::Body<CreatePuskesmasRequest>& req) {
           return svc->Create(ctx, *req);
         });
  // The path alone decides which record is changed, as the body has no id field. An optional field
  // missing from the body clears the stored value, so a client must send the whole record.
  g.Put("/{id}", kit::OK{"Puskesmas updated"},
        [svc](const platform::Context& ctx, PuskesmasId id, const kit::Body<UpdatePuskesmasRequest>& req) {
          return svc->Update(ctx, id, *req);
        });
}

}  // namespace area::puskesmas
