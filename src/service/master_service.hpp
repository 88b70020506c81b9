#pragma once
// The rules of the reference data, the clinics and the tariffs. The
// reference data is the same for every signed-in staff user.
//
// Lists: a list read that finds nothing gives a null list; a search whose
// term is under its minimum gives an empty (non-null) list without a query.
#include <memory>
#include <string>
#include <vector>

#include "dto/request/clinic_request.hpp"
#include "dto/request/master_request.hpp"
#include "dto/response/clinic_response.hpp"
#include "model/poli.hpp"
#include "model/reference.hpp"
#include "model/tariff.hpp"
#include "pkg/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"

namespace repository {
class MasterRepository;
}

namespace service {

// Terms shorter than this many bytes give an empty list at once.
inline constexpr std::size_t kMinSearchBytes = 2;
inline constexpr int kSearchLimit = 50;
inline constexpr int kLabTestSearchLimit = 100;

class MasterService {
 public:
  explicit MasterService(std::shared_ptr<repository::MasterRepository> master_repo);

  platform::Expected<platform::List<model::Province>> GetProvinces(const platform::Context& ctx) const;
  platform::Expected<platform::List<model::Regency>> GetRegencies(const platform::Context& ctx,
                                                                  const std::string& province_code) const;
  platform::Expected<platform::List<model::District>> GetDistricts(const platform::Context& ctx,
                                                                   const std::string& regency_code) const;
  platform::Expected<platform::List<model::Village>> GetVillages(const platform::Context& ctx,
                                                                 const std::string& district_code) const;
  platform::Expected<platform::List<model::Village>> SearchVillages(const platform::Context& ctx,
                                                                    const std::string& search) const;

  platform::Expected<platform::List<model::ICD10Code>> SearchICD10(const platform::Context& ctx,
                                                                   const std::string& search) const;
  // 404 "ICD-10 code not found" when no row has the code; 500 when the read fails.
  platform::Expected<model::ICD10Code> GetICD10ByCode(const platform::Context& ctx, const std::string& code) const;
  platform::Expected<platform::List<model::ICD9CMCode>> SearchICD9CM(const platform::Context& ctx,
                                                                     const std::string& search) const;

  platform::Expected<platform::List<model::LabCategory>> GetLabCategories(const platform::Context& ctx) const;
  // No minimum: an empty term lists the active tests.
  platform::Expected<platform::List<model::LabTest>> SearchLabTests(const platform::Context& ctx,
                                                                    const std::string& search) const;

  platform::Expected<platform::List<model::MedicineCategory>> GetMedicineCategories(
      const platform::Context& ctx) const;
  platform::Expected<platform::List<model::MedicineForm>> GetMedicineForms(const platform::Context& ctx) const;
  platform::Expected<platform::List<model::MedicineUnit>> GetMedicineUnits(const platform::Context& ctx) const;
  platform::Expected<platform::List<model::MedicineFrequency>> GetMedicineFrequencies(
      const platform::Context& ctx) const;
  platform::Expected<platform::List<model::MedicineReference>> SearchMedicines(const platform::Context& ctx,
                                                                               const std::string& search) const;

  // Upserts every item in one transaction, each as an active code.
  platform::Expected<void> ImportICD10(const platform::Context& ctx, const dto::request::ImportICD10Request& req) const;
  platform::Expected<void> ImportICD9CM(const platform::Context& ctx,
                                        const dto::request::ImportICD9CMRequest& req) const;

  // Clinics and tariffs, each within the caller's health centre: a record of
  // another centre answers as a missing one (404). A failing read is 500.
  platform::Expected<std::vector<model::Poli>> GetPolis(const platform::Context& ctx,
                                                        const platform::Uuid& puskesmas_id) const;
  platform::Expected<model::Poli> GetPoliByID(const platform::Context& ctx, const platform::Uuid& id,
                                              const platform::Uuid& puskesmas_id) const;
  platform::Expected<model::Poli> CreatePoli(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                             const dto::request::CreatePoliRequest& req) const;
  platform::Expected<model::Poli> UpdatePoli(const platform::Context& ctx, const platform::Uuid& id,
                                             const platform::Uuid& puskesmas_id,
                                             const dto::request::UpdatePoliRequest& req) const;
  // Deactivates; the row stays.
  platform::Expected<void> DeletePoli(const platform::Context& ctx, const platform::Uuid& id,
                                      const platform::Uuid& puskesmas_id) const;
  platform::Expected<dto::response::TariffListResult> GetTariffs(const platform::Context& ctx,
                                                                 const platform::Uuid& puskesmas_id,
                                                                 const pagination::Params& params,
                                                                 const std::string& search) const;
  platform::Expected<model::Tariff> GetTariffByID(const platform::Context& ctx, const platform::Uuid& id,
                                                  const platform::Uuid& puskesmas_id) const;
  platform::Expected<model::Tariff> CreateTariff(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                                 const dto::request::CreateTariffRequest& req) const;
  platform::Expected<model::Tariff> UpdateTariff(const platform::Context& ctx, const platform::Uuid& id,
                                                 const platform::Uuid& puskesmas_id,
                                                 const dto::request::UpdateTariffRequest& req) const;
  platform::Expected<void> DeleteTariff(const platform::Context& ctx, const platform::Uuid& id,
                                        const platform::Uuid& puskesmas_id) const;
  platform::Expected<void> ImportTariffs(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                         const dto::request::ImportTariffRequest& req) const;

  // @clinic-tariff-methods

 private:
  std::shared_ptr<repository::MasterRepository> masterRepo_;
};

std::shared_ptr<MasterService> NewMasterService(std::shared_ptr<repository::MasterRepository> master_repo);

}  // namespace service
