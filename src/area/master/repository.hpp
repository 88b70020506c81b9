#pragma once
// The reference data in PostgreSQL: regions, ICD codes, laboratory tests and
// medicine references, the same for every health centre. The reads run one
// statement each; the ICD imports run one transaction each.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/master/face.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::master {

class MasterRepository : public MedicineReferences {
 public:
  explicit MasterRepository(std::shared_ptr<platform::db::Pool> pool);

  // Regions, each level by name.
  platform::Expected<std::vector<Province>> GetAllProvinces(const platform::Context& ctx) const;
  platform::Expected<std::vector<Regency>> GetRegenciesByProvince(const platform::Context& ctx,
                                                                  const std::string& province_code) const;
  platform::Expected<std::vector<District>> GetDistrictsByRegency(const platform::Context& ctx,
                                                                  const std::string& regency_code) const;
  platform::Expected<std::vector<Village>> GetVillagesByDistrict(const platform::Context& ctx,
                                                                 const std::string& district_code) const;

  // The searches match "%" + search + "%" case-insensitively (ILIKE) with the
  // term as given, so "%" and "_" in it act as wildcards.
  platform::Expected<std::vector<Village>> SearchVillages(const platform::Context& ctx, const std::string& search,
                                                          int limit) const;
  // Active codes whose code, name or Indonesian name matches, by code.
  platform::Expected<std::vector<ICD10Code>> SearchICD10(const platform::Context& ctx, const std::string& search,
                                                         int limit) const;
  // The code exactly as stored (case-sensitive), active or not; empty when
  // no row has it. Any other failure is an error.
  platform::Expected<std::optional<ICD10Code>> GetICD10ByCode(const platform::Context& ctx,
                                                              const std::string& code) const;
  platform::Expected<std::vector<ICD9CMCode>> SearchICD9CM(const platform::Context& ctx, const std::string& search,
                                                           int limit) const;

  platform::Expected<std::vector<LabCategory>> GetLabCategories(const platform::Context& ctx) const;
  // Active tests whose code, name or Indonesian name matches, by sort order
  // and name; an empty term lists all active tests.
  platform::Expected<std::vector<LabTest>> SearchLabTests(const platform::Context& ctx, const std::string& search,
                                                          int limit) const;

  platform::Expected<std::vector<MedicineCategory>> GetMedicineCategories(const platform::Context& ctx) const;
  platform::Expected<std::vector<MedicineForm>> GetMedicineForms(const platform::Context& ctx) const;
  platform::Expected<std::vector<MedicineUnit>> GetMedicineUnits(const platform::Context& ctx) const;
  platform::Expected<std::vector<MedicineFrequency>> GetMedicineFrequencies(const platform::Context& ctx) const;
  // Active references whose code, name or generic name matches, by name.
  platform::Expected<std::vector<MedicineReference>> SearchMedicines(const platform::Context& ctx,
                                                                     const std::string& search, int limit) const;
  platform::Expected<std::optional<MedicineReference>> GetMedicineReferenceByID(
      const platform::Context& ctx, const platform::Uuid& id) const override;

  // One transaction for the whole list, one upsert per code in list order
  // (a repeated code ends with its last values); the first failing
  // statement rolls everything back.
  platform::Expected<void> BatchUpsertICD10(const platform::Context& ctx, const std::vector<ICD10Code>& codes) const;
  platform::Expected<void> BatchUpsertICD9CM(const platform::Context& ctx, const std::vector<ICD9CMCode>& codes) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::master
