#pragma once
// The clinics (polis) and the price list (tariffs) of a health centre in
// PostgreSQL. Every method takes the centre's scope and keeps to it: a row of
// another centre is not found and not changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/clinic/poli.hpp"
#include "area/clinic/tariff.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::clinic {

class ClinicRepository {
 public:
  explicit ClinicRepository(std::shared_ptr<platform::db::Pool> pool);

  // ---- clinics
  // The centre's active clinics by sort order, then name.
  platform::Expected<std::vector<Poli>> ListPolis(const platform::Scope& s) const;
  // The centre's clinic, active or not; empty when it has none with the id.
  platform::Expected<std::optional<Poli>> FindPoli(const platform::Scope& s, const platform::Uuid& id) const;
  // Inserts the clinic for the centre (a random id when it has none); fills
  // created_at and updated_at. A code the centre uses (active or not) fails
  // on the key uq_polis_puskesmas_code, as does an update to one.
  platform::Expected<void> CreatePoli(const platform::Scope& s, Poli& p) const;
  // Reads the centre's clinic with p's id under its row lock into p, lets
  // apply() change it and rewrites the editable fields, in one transaction;
  // fills updated_at. False when the centre has no such clinic.
  platform::Expected<bool> UpdatePoli(const platform::Scope& s, Poli& p, const std::function<void(Poli&)>& apply) const;
  // Deactivates; false when the centre has no such clinic.
  platform::Expected<bool> DeactivatePoli(const platform::Scope& s, const platform::Uuid& id) const;

  // ---- tariffs
  // A page of the centre's tariffs by name whose code or name matches
  // "%search%" (ILIKE, the term as given), and the number matching.
  platform::Expected<std::pair<std::vector<Tariff>, int64_t>> ListTariffs(const platform::Scope& s,
                                                                          const std::string& search, int64_t limit,
                                                                          int64_t offset) const;
  platform::Expected<std::optional<Tariff>> FindTariff(const platform::Scope& s, const platform::Uuid& id) const;
  // Inserts the tariff for the centre (a random id when it has none; the
  // column's default, the current date, when it has no effective date);
  // fills effective_date, created_at and updated_at.
  platform::Expected<void> CreateTariff(const platform::Scope& s, Tariff& t) const;
  // Likewise for a tariff: the editable fields and the dates as apply()
  // leaves the row read under its lock; fills updated_at. False when the
  // centre has no such tariff.
  platform::Expected<bool> UpdateTariff(const platform::Scope& s, Tariff& t,
                                        const std::function<void(Tariff&)>& apply) const;
  platform::Expected<bool> DeactivateTariff(const platform::Scope& s, const platform::Uuid& id) const;
  // One transaction, one upsert per record in order on (centre, code,
  // effective date); every record gets a new random id.
  platform::Expected<void> ImportTariffs(const platform::Scope& s, std::vector<Tariff>& tariffs) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::clinic
