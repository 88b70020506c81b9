#pragma once
// The rules of the reference data, the same for every signed-in staff user.
//
// Lists: a list read that finds nothing gives a null list; a search whose
// term is under its minimum gives an empty (non-null) list without a query.
#include <cstddef>
#include <memory>
#include <string>

#include "area/master/model.hpp"
#include "area/master/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"

namespace area::master {

class MasterRepository;

// Terms shorter than this many bytes give an empty list at once.
inline constexpr std::size_t kMinSearchBytes = 2;
inline constexpr int kSearchLimit = 50;
inline constexpr int kLabTestSearchLimit = 100;

class MasterService {
 public:
  explicit MasterService(std::shared_ptr<MasterRepository> repo);

  platform::Expected<platform::List<Province>> GetProvinces(const platform::Context& ctx) const;
  platform::Expected<platform::List<Regency>> GetRegencies(const platform::Context& ctx,
                                                           const std::string& province_code) const;
  platform::Expected<platform::List<District>> GetDistricts(const platform::Context& ctx,
                                                            const std::string& regency_code) const;
  platform::Expected<platform::List<Village>> GetVillages(const platform::Context& ctx,
                                                          const std::string& district_code) const;
  platform::Expected<platform::List<Village>> SearchVillages(const platform::Context& ctx,
                                                             const std::string& search) const;

  platform::Expected<platform::List<ICD10Code>> SearchICD10(const platform::Context& ctx,
                                                            const std::string& search) const;
  // 404 "ICD-10 code not found" when no row has the code; 500 when the read fails.
  platform::Expected<ICD10Code> GetICD10ByCode(const platform::Context& ctx, const std::string& code) const;
  platform::Expected<platform::List<ICD9CMCode>> SearchICD9CM(const platform::Context& ctx,
                                                              const std::string& search) const;

  platform::Expected<platform::List<LabCategory>> GetLabCategories(const platform::Context& ctx) const;
  // No minimum: an empty term lists the active tests.
  platform::Expected<platform::List<LabTest>> SearchLabTests(const platform::Context& ctx,
                                                             const std::string& search) const;

  platform::Expected<platform::List<MedicineCategory>> GetMedicineCategories(const platform::Context& ctx) const;
  platform::Expected<platform::List<MedicineForm>> GetMedicineForms(const platform::Context& ctx) const;
  platform::Expected<platform::List<MedicineUnit>> GetMedicineUnits(const platform::Context& ctx) const;
  platform::Expected<platform::List<MedicineFrequency>> GetMedicineFrequencies(const platform::Context& ctx) const;
  platform::Expected<platform::List<MedicineReference>> SearchMedicines(const platform::Context& ctx,
                                                                        const std::string& search) const;

  // Upserts every item in one transaction, each as an active code.
  platform::Expected<void> ImportICD10(const platform::Context& ctx, const ImportICD10Request& req) const;
  platform::Expected<void> ImportICD9CM(const platform::Context& ctx, const ImportICD9CMRequest& req) const;

 private:
  std::shared_ptr<MasterRepository> repo_;
};

}  // namespace area::master
