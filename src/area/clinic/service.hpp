#pragma once
// The rules of a centre's clinics (polis) and price list (tariffs). A record
// of another centre answers as a missing one (404); a failing read is 500.
#include <memory>

#include "area/clinic/poli.hpp"
#include "area/clinic/records.hpp"
#include "area/clinic/tariff.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::clinic {

class ClinicRepository;

class ClinicService {
 public:
  explicit ClinicService(std::shared_ptr<ClinicRepository> repo);

  // The centre's active clinics; null when it has none.
  platform::Expected<platform::List<Poli>> GetPolis(const platform::Scope& s) const;
  platform::Expected<Poli> GetPoli(const platform::Scope& s, const platform::Uuid& id) const;
  // 422 "Poli code already exists" for a code the centre uses (its unique
  // key decides, so two at once with one code make one clinic); 0 quota and
  // service time take the defaults of 50 and 15.
  platform::Expected<Poli> CreatePoli(const platform::Scope& s, const CreatePoliRequest& req) const;
  // A full replace: what the request leaves out becomes empty; 0 stays 0.
  platform::Expected<Poli> UpdatePoli(const platform::Scope& s, const platform::Uuid& id,
                                      const UpdatePoliRequest& req) const;
  // Deactivates; the row stays.
  platform::Expected<void> DeletePoli(const platform::Scope& s, const platform::Uuid& id) const;

  // A page of the price list by name; its page count is 0 when nothing
  // matches, and the tariffs are null then.
  platform::Expected<pagination::Page<platform::List<Tariff>>> GetTariffs(const platform::Scope& s,
                                                                          const pagination::Params& params,
                                                                          const std::string& search) const;
  platform::Expected<Tariff> GetTariff(const platform::Scope& s, const platform::Uuid& id) const;
  // Effective from the current date.
  platform::Expected<Tariff> CreateTariff(const platform::Scope& s, const CreateTariffRequest& req) const;
  // A full replace of the editable fields; the dates stay as stored.
  platform::Expected<Tariff> UpdateTariff(const platform::Scope& s, const platform::Uuid& id,
                                          const UpdateTariffRequest& req) const;
  platform::Expected<void> DeleteTariff(const platform::Scope& s, const platform::Uuid& id) const;
  // The price list as it comes, each line an active tariff.
  platform::Expected<void> ImportTariffs(const platform::Scope& s, const ImportTariffRequest& req) const;

 private:
  std::shared_ptr<ClinicRepository> repo_;
};

}  // namespace area::clinic
