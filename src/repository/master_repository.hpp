#pragma once
// The reference data (regions, ICD codes, laboratory tests, medicine
// references), the clinics and the tariffs. The reference reads run one
// statement each; the ICD imports run one transaction each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/poli.hpp"
#include "model/puskesmas.hpp"
#include "model/reference.hpp"
#include "model/tariff.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace repository {

class MasterRepository {
 public:
  explicit MasterRepository(std::shared_ptr<platform::db::Pool> pool);

  // The health centre with the id, active or not; empty when there is none.
  platform::Expected<std::optional<model::Puskesmas>> GetPuskesmasByID(const platform::Context& ctx,
                                                                       const platform::Uuid& id) const;

  // Regions, each level by name.
  platform::Expected<std::vector<model::Province>> GetAllProvinces(const platform::Context& ctx) const;
  platform::Expected<std::vector<model::Regency>> GetRegenciesByProvince(const platform::Context& ctx,
                                                                         const std::string& province_code) const;
  platform::Expected<std::vector<model::District>> GetDistrictsByRegency(const platform::Context& ctx,
                                                                         const std::string& regency_code) const;
  platform::Expected<std::vector<model::Village>> GetVillagesByDistrict(const platform::Context& ctx,
                                                                        const std::string& district_code) const;

  // The searches match "%" + search + "%" case-insensitively (ILIKE) with the
  // term as given, so "%" and "_" in it act as wildcards.
  platform::Expected<std::vector<model::Village>> SearchVillages(const platform::Context& ctx,
                                                                 const std::string& search, int limit) const;
  // Active codes whose code, name or Indonesian name matches, by code.
  platform::Expected<std::vector<model::ICD10Code>> SearchICD10(const platform::Context& ctx,
                                                                const std::string& search, int limit) const;
  // The code exactly as stored (case-sensitive), active or not; empty when
  // no row has it. Any other failure is an error.
  platform::Expected<std::optional<model::ICD10Code>> GetICD10ByCode(const platform::Context& ctx,
                                                                     const std::string& code) const;
  platform::Expected<std::vector<model::ICD9CMCode>> SearchICD9CM(const platform::Context& ctx,
                                                                  const std::string& search, int limit) const;

  platform::Expected<std::vector<model::LabCategory>> GetLabCategories(const platform::Context& ctx) const;
  // Active tests whose code, name or Indonesian name matches, by sort order
  // and name; an empty term lists all active tests.
  platform::Expected<std::vector<model::LabTest>> SearchLabTests(const platform::Context& ctx,
                                                                 const std::string& search, int limit) const;

  platform::Expected<std::vector<model::MedicineCategory>> GetMedicineCategories(const platform::Context& ctx) const;
  platform::Expected<std::vector<model::MedicineForm>> GetMedicineForms(const platform::Context& ctx) const;
  platform::Expected<std::vector<model::MedicineUnit>> GetMedicineUnits(const platform::Context& ctx) const;
  platform::Expected<std::vector<model::MedicineFrequency>> GetMedicineFrequencies(
      const platform::Context& ctx) const;
  // Active references whose code, name or generic name matches, by name.
  platform::Expected<std::vector<model::MedicineReference>> SearchMedicines(const platform::Context& ctx,
                                                                            const std::string& search,
                                                                            int limit) const;
  // The reference with the id, active or not; empty when there is none.
  platform::Expected<std::optional<model::MedicineReference>> GetMedicineReferenceByID(
      const platform::Context& ctx, const platform::Uuid& id) const;

  // One transaction for the whole list, one upsert per code in list order
  // (a repeated code ends with its last values); the first failing
  // statement rolls everything back.
  platform::Expected<void> BatchUpsertICD10(const platform::Context& ctx,
                                            const std::vector<model::ICD10Code>& codes) const;
  platform::Expected<void> BatchUpsertICD9CM(const platform::Context& ctx,
                                             const std::vector<model::ICD9CMCode>& codes) const;

  // Clinics. The list holds the centre's active clinics by sort order, then name.
  platform::Expected<std::vector<model::Poli>> GetPolisByPuskesmas(const platform::Context& ctx,
                                                                   const platform::Uuid& puskesmas_id) const;
  // The clinic of any centre, active or not; empty when no row has the id.
  platform::Expected<std::optional<model::Poli>> FindPoliByID(const platform::Context& ctx,
                                                              const platform::Uuid& id) const;
  // The same for callers that need the clinic: an absent one is an error too,
  // "failed to get poli: no rows in result set".
  platform::Expected<model::Poli> GetPoliByID(const platform::Context& ctx, const platform::Uuid& id) const;
  // Gives the record a random id when it has none; fills created_at, updated_at.
  platform::Expected<void> CreatePoli(const platform::Context& ctx, model::Poli& p) const;
  // Rewrites the editable fields of the row with the record's id and centre;
  // fills updated_at.
  platform::Expected<void> UpdatePoli(const platform::Context& ctx, model::Poli& p) const;
  // Deactivates; "poli not found" when no row has the id.
  platform::Expected<void> DeletePoli(const platform::Context& ctx, const platform::Uuid& id) const;
  // Whether a clinic of the centre other than exclude_id (active or not) has
  // exactly the code.
  platform::Expected<bool> ExistsPoliCode(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                          const std::string& code, const platform::Uuid& exclude_id) const;

  // Tariffs. A page of the centre's tariffs by name, and the number matching.
  platform::Expected<std::pair<std::vector<model::Tariff>, int64_t>> GetTariffs(const platform::Context& ctx,
                                                                                const platform::Uuid& puskesmas_id,
                                                                                const std::string& search,
                                                                                int64_t limit, int64_t offset) const;
  // The tariff of any centre, active or not; empty when no row has the id.
  platform::Expected<std::optional<model::Tariff>> GetTariffByID(const platform::Context& ctx,
                                                                 const platform::Uuid& id) const;
  // Gives the record a random id when it has none and the current date when
  // it has no effective date; fills effective_date, created_at, updated_at.
  platform::Expected<void> CreateTariff(const platform::Context& ctx, model::Tariff& t) const;
  platform::Expected<void> UpdateTariff(const platform::Context& ctx, model::Tariff& t) const;
  // Deactivates; "tariff not found" when no row has the id.
  platform::Expected<void> DeleteTariff(const platform::Context& ctx, const platform::Uuid& id) const;
  // One transaction, one upsert per record in order on (centre, code,
  // effective date); every record gets a new random id.
  platform::Expected<void> BatchUpsertTariffs(const platform::Context& ctx, std::vector<model::Tariff>& tariffs) const;
  // @clinic-tariff-methods

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

std::shared_ptr<MasterRepository> NewMasterRepository(std::shared_ptr<platform::db::Pool> pool);

}  // namespace repository
