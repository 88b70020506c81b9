// The centre's clinics and price list under /master: reads need no code,
// writes "master:write" (the /master rule).
#include <memory>

#include "area/clinic/repository.hpp"
#include "area/clinic/service.hpp"
#include "frame/kit/area.hpp"

namespace area::clinic {

using platform::Scope;
using PoliId = kit::Id<"Invalid poli ID">;
using TariffId = kit::Id<"Invalid tariff ID">;

// Every lambda captures svc by value, so the handlers share one service and one repository and
// keep them alive after Register has returned. Capturing it by reference would leave them with a
// dead local.
void Register(kit::Area& a) {
  auto svc = std::make_shared<ClinicService>(std::make_shared<ClinicRepository>(a.handles.pool));
  auto g = a.Master();

  g.Get("/polis", kit::OK{"Polis retrieved"}, [svc](const Scope& s) { return svc->GetPolis(s); });
  // PoliId and TariffId are separate types that differ in the message they carry, so an id
  // parameter has to use the type of its own resource.
  g.Get("/polis/{id}", kit::OK{"Poli retrieved"}, [svc](const Scope& s, PoliId id) { return svc->GetPoli(s, id); });
  g.Post("/polis", kit::Created{"Poli created"},
         [svc](const Scope& s, const kit::Body<CreatePoliRequest>& req) { return svc->CreatePoli(s, *req); });
  // A PUT replaces the whole clinic, so the client sends every editable field: a daily quota of 0
  // is stored as 0 here, whereas the POST above turns it into 50.
  g.Put("/polis/{id}", kit::OK{"Poli updated"},
        [svc](const Scope& s, PoliId id, const kit::Body<UpdatePoliRequest>& req) {
          return svc->UpdatePoli(s, id, *req);
        });
  // The row is only deactivated: the clinic leaves the list, but a GET by its id still finds it.
  g.Delete("/polis/{id}", kit::NoContent{}, [svc](const Scope& s, PoliId id) { return svc->DeletePoli(s, id); });

  g.Get("/tariffs", kit::OK{"Tariffs retrieved"}, [svc](const Scope& s, pagination::Params p, const kit::Query& q) {
    return svc->GetTariffs(s, p, q.Get("search"));
  });
  g.Get("/tariffs/{id}", kit::OK{"Tariff retrieved"},
        [svc](const Scope& s, TariffId id) { return svc->GetTariff(s, id); });
  g.Post("/tariffs", kit::Created{"Tariff created"},
         [svc](const Scope& s, const kit::Body<CreateTariffRequest>& req) { return svc->CreateTariff(s, *req); });
  g.Put("/tariffs/{id}", kit::OK{"Tariff updated"},
        [svc](const Scope& s, TariffId id, const kit::Body<UpdateTariffRequest>& req) {
          return svc->UpdateTariff(s, id, *req);
        });
  g.Delete("/tariffs/{id}", kit::NoContent{}, [svc](const Scope& s, TariffId id) { return svc->DeleteTariff(s, id); });
  // The price list is taken as it comes: not validated.
  g.Post("/tariffs/import", kit::Done{"Tariffs imported successfully"},
         [svc](const Scope& s, const kit::Json<ImportTariffRequest>& req) { return svc->ImportTariffs(s, *req); })
      .Upload();
}

}  // namespace area::clinic
