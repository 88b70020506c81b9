// The reference data under /master: regions, ICD codes, laboratory tests,
// medicine references, and the centre's doctors and roles to pick from.
// Reads need no code. The imports write code lists every centre shares, so
// they are the super administrator's ("*"), not a centre's "master:write".
#include <memory>

#include "area/master/repository.hpp"
#include "area/master/service.hpp"
#include "area/role/face.hpp"
#include "area/user/face.hpp"
#include "frame/kit/area.hpp"

namespace area::master {

using platform::Context;

void Register(kit::Area& a) {
  auto svc = std::make_shared<MasterService>(std::make_shared<MasterRepository>(a.handles.pool));
  // The doctors and roles lists are the user and role areas' reads.
  auto pool = a.handles.pool;
  auto g = a.Master();

  // ---- regions
  g.Get("/provinces", kit::OK{"Provinces retrieved"}, [svc](const Context& ctx) { return svc->GetProvinces(ctx); });
  g.Get("/regencies", kit::OK{"Regencies retrieved"},
        [svc](const Context& ctx, kit::Required<"province_code"> code) { return svc->GetRegencies(ctx, code); });
  g.Get("/districts", kit::OK{"Districts retrieved"},
        [svc](const Context& ctx, kit::Required<"regency_code"> code) { return svc->GetDistricts(ctx, code); });
  g.Get("/villages", kit::OK{"Villages retrieved"},
        [svc](const Context& ctx, const kit::Query& q) -> kit::Result<platform::List<Village>> {
          std::string district = q.Get("district_code"), search = q.Get("search");
          if (district.empty() && search.empty()) return kit::BadRequest("district_code or search is required");
          // A district lists all of its villages; the search term is then ignored.
          if (!district.empty()) return svc->GetVillages(ctx, district);
          return svc->SearchVillages(ctx, search);
        });

  // ---- ICD
  g.Get("/icd10", kit::OK{"ICD-10 codes retrieved"},
        [svc](const Context& ctx, kit::Required<"search"> search) { return svc->SearchICD10(ctx, search); });
  g.Get("/icd10/{code}", kit::OK{"ICD-10 code retrieved"},
        [svc](const Context& ctx, kit::Path<"code"> code) { return svc->GetICD10ByCode(ctx, code); });
  g.Get("/icd9cm", kit::OK{"ICD-9-CM codes retrieved"},
        [svc](const Context& ctx, kit::Required<"search"> search) { return svc->SearchICD9CM(ctx, search); });
  g.Post("/icd10/import", kit::Done{"ICD-10 imported successfully"},
         [svc](const Context& ctx, const kit::Json<ImportICD10Request>& req) { return svc->ImportICD10(ctx, *req); })
      .Code("*")
      .Upload();
  g.Post("/icd9cm/import", kit::Done{"ICD-9-CM imported successfully"},
         [svc](const Context& ctx, const kit::Json<ImportICD9CMRequest>& req) { return svc->ImportICD9CM(ctx, *req); })
      .Code("*")
      .Upload();

  // ---- staff of the centre
  g.Get("/doctors", kit::OK{"Doctors retrieved"}, [pool](const platform::Scope& s) { return user::Doctors(pool, s); });
  g.Get("/roles", kit::OK{"Roles retrieved"}, [pool](const platform::Scope& s) { return role::CentreRoles(pool, s); });

  // ---- laboratory
  g.Get("/lab-categories", kit::OK{"Lab categories retrieved"},
        [svc](const Context& ctx) { return svc->GetLabCategories(ctx); });
  // No minimum here: without a term the active tests are listed.
  g.Get("/lab-tests", kit::OK{"Lab tests retrieved"},
        [svc](const Context& ctx, const kit::Query& q) { return svc->SearchLabTests(ctx, q.Get("search")); });

  // ---- medicines
  g.Get("/medicine-categories", kit::OK{"Medicine categories retrieved"},
        [svc](const Context& ctx) { return svc->GetMedicineCategories(ctx); });
  g.Get("/medicine-forms", kit::OK{"Medicine forms retrieved"},
        [svc](const Context& ctx) { return svc->GetMedicineForms(ctx); });
  g.Get("/medicine-units", kit::OK{"Medicine units retrieved"},
        [svc](const Context& ctx) { return svc->GetMedicineUnits(ctx); });
  g.Get("/medicine-frequencies", kit::OK{"Medicine frequencies retrieved"},
        [svc](const Context& ctx) { return svc->GetMedicineFrequencies(ctx); });
  g.Get("/medicines", kit::OK{"Medicines retrieved"},
        [svc](const Context& ctx, kit::Required<"search"> search) { return svc->SearchMedicines(ctx, search); });
}

}  // namespace area::master
