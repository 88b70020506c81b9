// The caller's own centre's settings under /settings.
#include <memory>

#include "area/settings/model.hpp"
#include "area/settings/repository.hpp"
#include "area/settings/service.hpp"
#include "frame/kit/area.hpp"

namespace area::settings {

using platform::Scope;
using Category = kit::Path<"category">;
using Key = kit::Path<"key">;

void Register(kit::Area& a) {
  auto svc = std::make_shared<SettingsService>(std::make_shared<SettingsRepository>(a.handles.pool));
  auto g = a.Staff("/settings", "settings");

  g.Get("/", kit::OK{"Settings retrieved"},
        [svc](const Scope& s, const kit::Query& q) { return svc->List(s, q.Get("category")); });
  g.Get("/{category}/{key}", kit::OK{"Setting retrieved"},
        [svc](const Scope& s, Category category, Key key) { return svc->Get(s, category, key); });
  // The setting saved is the one the body names.
  g.Put("/{category}/{key}", kit::OK{"Setting saved"},
        [svc](const Scope& s, kit::Json<SettingUpsertRequest> req) -> kit::Result<Setting> {
          // The value is read as a generic JSON value: a number beyond the
          // range of a double does not decode.
          if (!req->value.text.empty()) {
            auto normal = NormalizeJsonValue(req->value.text);
            if (!normal) return kit::InvalidBody();
            (*req).value.text = std::move(*normal);
          }
          if (auto invalid = kit::Validate(*req)) return std::unexpected(std::move(*invalid));
          return svc->Upsert(s, *req);
        });
  // Deleting a setting needs the write code, not a delete code.
  g.Delete("/{category}/{key}", kit::NoContent{}, [svc](const Scope& s, Category category, Key key) {
     return svc->Delete(s, category, key);
   }).Code("settings:write");
}

}  // namespace area::settings
