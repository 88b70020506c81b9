// Reference data of MasterRepository: regions, ICD codes, laboratory tests
// and medicine references, the health-centre lookup and the ICD imports.
#include "repository/master_repository.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.hpp"

namespace repository {

using platform::Context;
using platform::Expected;
using platform::Fail;

namespace {

constexpr const char* kPuskesmasColumns =
    "id, code, name, type, accreditation, address, village_code, district_code, regency_code, province_code, "
    "postal_code, latitude, longitude, phone, email, website, head_name, head_nip, is_active, created_at, "
    "updated_at";

constexpr const char* kVillageColumns = "code, district_code, name, postal_code, created_at";

constexpr const char* kICD10Columns =
    "code, block_id, parent_code, name, name_id, description, is_billable, is_active, created_at";

constexpr const char* kICD9CMColumns = "code, chapter_id, parent_code, name, name_id, is_active, created_at";

constexpr const char* kLabTestColumns =
    "id, category_id, code, name, name_id, specimen_type, specimen_volume, specimen_container, result_type, unit, "
    "decimal_places, reference_min, reference_max, reference_text, critical_low, critical_high, result_options, "
    "base_price, is_active, sort_order, created_at, updated_at";

constexpr const char* kMedicineColumns =
    "id, code, name, generic_name, category_id, form_id, strength, unit_id, is_fornas, is_generik, is_narkotika, "
    "is_psikotropika, is_prekursor, is_obat_keras, manufacturer, description, is_active, created_at, updated_at";

std::string Select(const char* columns, const char* rest) { return std::string("SELECT ") + columns + rest; }

// The pattern of a search: the term as it came, so "%" and "_" in it are
// wildcards too.
std::string Pattern(const std::string& search) { return "%" + search + "%"; }

// Runs a list read: query_what wraps a failed query, scan_what a row that
// does not read into its record (the rows read so far are dropped).
template <class T, class... A>
Expected<std::vector<T>> ReadList(const platform::db::Pool& pool, const Context& ctx, const std::string& sql,
                                  const char* query_what, const char* scan_what, const A&... args) {
  auto rows = pool.Query(ctx, sql, args...);
  if (!rows) return Fail(rows.error().Wrap(query_what));
  std::vector<T> out;
  std::string err;
  if (!platform::db::detail::ScanRows(*rows, out, &err)) return Fail(platform::Error(std::move(err)).Wrap(scan_what));
  return out;
}

// Runs one upsert per record in one transaction; the first failing
// statement ends it, and the transaction rolls back as it goes out of scope.
template <class T, class Stmt>
Expected<void> BatchUpsert(const platform::db::Pool& pool, const Context& ctx, const std::vector<T>& codes,
                           const char* what, Stmt&& stmt) {
  auto tx = pool.Begin(ctx);
  if (!tx) return Fail(tx.error());
  for (const auto& c : codes) {
    auto done = stmt(*tx, c);
    if (!done) return Fail(done.error().Wrap(platform::Cat(what, " ", c.code)));
  }
  return tx->Commit(ctx);
}

}  // namespace

MasterRepository::MasterRepository(std::shared_ptr<platform::db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<MasterRepository> NewMasterRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<MasterRepository>(std::move(pool));
}

// ---------------------------------------------------------------- health centre

Expected<std::optional<model::Puskesmas>> MasterRepository::GetPuskesmasByID(const Context& ctx,
                                                                             const platform::Uuid& id) const {
  auto row = pool_->SelectOne<model::Puskesmas>(ctx, Select(kPuskesmasColumns, " FROM puskesmas WHERE id = $1"), id);
  if (!row) return Fail(row.error().Wrap("failed to get puskesmas"));
  return std::move(*row);
}

// ---------------------------------------------------------------- regions

Expected<std::vector<model::Province>> MasterRepository::GetAllProvinces(const Context& ctx) const {
  return ReadList<model::Province>(*pool_, ctx, "SELECT code, name, created_at FROM provinces ORDER BY name",
                                   "failed to get provinces", "failed to scan province");
}

Expected<std::vector<model::Regency>> MasterRepository::GetRegenciesByProvince(
    const Context& ctx, const std::string& province_code) const {
  return ReadList<model::Regency>(
      *pool_, ctx,
      "SELECT code, province_code, name, type, created_at FROM regencies WHERE province_code = $1 ORDER BY name",
      "failed to get regencies", "failed to scan regency", province_code);
}

Expected<std::vector<model::District>> MasterRepository::GetDistrictsByRegency(const Context& ctx,
                                                                              const std::string& regency_code) const {
  return ReadList<model::District>(
      *pool_, ctx, "SELECT code, regency_code, name, created_at FROM districts WHERE regency_code = $1 ORDER BY name",
      "failed to get districts", "failed to scan district", regency_code);
}

Expected<std::vector<model::Village>> MasterRepository::GetVillagesByDistrict(const Context& ctx,
                                                                             const std::string& district_code) const {
  return ReadList<model::Village>(*pool_, ctx,
                                  Select(kVillageColumns, " FROM villages WHERE district_code = $1 ORDER BY name"),
                                  "failed to get villages", "failed to scan village", district_code);
}

Expected<std::vector<model::Village>> MasterRepository::SearchVillages(const Context& ctx, const std::string& search,
                                                                      int limit) const {
  return ReadList<model::Village>(
      *pool_, ctx, Select(kVillageColumns, " FROM villages WHERE name ILIKE $1 ORDER BY name LIMIT $2"),
      "failed to search villages", "failed to scan village", Pattern(search), limit);
}

// ---------------------------------------------------------------- ICD

Expected<std::vector<model::ICD10Code>> MasterRepository::SearchICD10(const Context& ctx, const std::string& search,
                                                                     int limit) const {
  return ReadList<model::ICD10Code>(
      *pool_, ctx,
      Select(kICD10Columns,
             " FROM icd10_codes WHERE (code ILIKE $1 OR name ILIKE $1 OR name_id ILIKE $1) AND is_active = true "
             "ORDER BY code LIMIT $2"),
      "failed to search ICD-10", "failed to scan ICD-10", Pattern(search), limit);
}

Expected<std::optional<model::ICD10Code>> MasterRepository::GetICD10ByCode(const Context& ctx,
                                                                          const std::string& code) const {
  auto row = pool_->SelectOne<model::ICD10Code>(ctx, Select(kICD10Columns, " FROM icd10_codes WHERE code = $1"), code);
  if (!row) return Fail(row.error().Wrap("failed to get ICD-10"));
  return std::move(*row);
}

Expected<std::vector<model::ICD9CMCode>> MasterRepository::SearchICD9CM(const Context& ctx, const std::string& search,
                                                                       int limit) const {
  return ReadList<model::ICD9CMCode>(
      *pool_, ctx,
      Select(kICD9CMColumns,
             " FROM icd9cm_codes WHERE (code ILIKE $1 OR name ILIKE $1 OR name_id ILIKE $1) AND is_active = true "
             "ORDER BY code LIMIT $2"),
      "failed to search ICD-9-CM", "failed to scan ICD-9-CM", Pattern(search), limit);
}

Expected<void> MasterRepository::BatchUpsertICD10(const Context& ctx,
                                                  const std::vector<model::ICD10Code>& codes) const {
  return BatchUpsert(*pool_, ctx, codes, "failed to batch upsert ICD-10",
                     [&](const platform::db::Tx& tx, const model::ICD10Code& c) {
                       return tx.Exec(ctx,
                                      "INSERT INTO icd10_codes (code, name, name_id, description, is_active) "
                                      "VALUES ($1, $2, $3, $4, $5) "
                                      "ON CONFLICT (code) DO UPDATE SET name = EXCLUDED.name, "
                                      "name_id = EXCLUDED.name_id, description = EXCLUDED.description, "
                                      "is_active = EXCLUDED.is_active",
                                      c.code, c.name, c.name_id, c.description, c.is_active);
                     });
}

Expected<void> MasterRepository::BatchUpsertICD9CM(const Context& ctx,
                                                   const std::vector<model::ICD9CMCode>& codes) const {
  return BatchUpsert(*pool_, ctx, codes, "failed to batch upsert ICD-9-CM",
                     [&](const platform::db::Tx& tx, const model::ICD9CMCode& c) {
                       return tx.Exec(ctx,
                                      "INSERT INTO icd9cm_codes (code, name, name_id, is_active) "
                                      "VALUES ($1, $2, $3, $4) "
                                      "ON CONFLICT (code) DO UPDATE SET name = EXCLUDED.name, "
                                      "name_id = EXCLUDED.name_id, is_active = EXCLUDED.is_active",
                                      c.code, c.name, c.name_id, c.is_active);
                     });
}

// ---------------------------------------------------------------- laboratory

Expected<std::vector<model::LabCategory>> MasterRepository::GetLabCategories(const Context& ctx) const {
  return ReadList<model::LabCategory>(
      *pool_, ctx, "SELECT id, code, name, description, sort_order, created_at FROM lab_categories "
                   "ORDER BY sort_order, name",
      "failed to get lab categories", "failed to scan lab category");
}

Expected<std::vector<model::LabTest>> MasterRepository::SearchLabTests(const Context& ctx, const std::string& search,
                                                                      int limit) const {
  return ReadList<model::LabTest>(
      *pool_, ctx,
      Select(kLabTestColumns,
             " FROM lab_tests WHERE (code ILIKE $1 OR name ILIKE $1 OR name_id ILIKE $1) AND is_active = true "
             "ORDER BY sort_order, name LIMIT $2"),
      "failed to search lab tests", "failed to scan lab test", Pattern(search), limit);
}

// ---------------------------------------------------------------- medicines

Expected<std::vector<model::MedicineCategory>> MasterRepository::GetMedicineCategories(const Context& ctx) const {
  return ReadList<model::MedicineCategory>(
      *pool_, ctx, "SELECT id, code, name, description, sort_order, created_at FROM medicine_categories "
                   "ORDER BY sort_order, name",
      "failed to get medicine categories", "failed to scan medicine category");
}

Expected<std::vector<model::MedicineForm>> MasterRepository::GetMedicineForms(const Context& ctx) const {
  return ReadList<model::MedicineForm>(*pool_, ctx,
                                       "SELECT id, code, name, created_at FROM medicine_forms ORDER BY name",
                                       "failed to get medicine forms", "failed to scan medicine form");
}

Expected<std::vector<model::MedicineUnit>> MasterRepository::GetMedicineUnits(const Context& ctx) const {
  return ReadList<model::MedicineUnit>(*pool_, ctx,
                                       "SELECT id, code, name, created_at FROM medicine_units ORDER BY name",
                                       "failed to get medicine units", "failed to scan medicine unit");
}

Expected<std::vector<model::MedicineFrequency>> MasterRepository::GetMedicineFrequencies(const Context& ctx) const {
  return ReadList<model::MedicineFrequency>(
      *pool_, ctx,
      "SELECT id, code, name, times_per_day, interval_hours, instruction, created_at FROM medicine_frequencies "
      "ORDER BY code",
      "failed to get medicine frequencies", "failed to scan medicine frequency");
}

Expected<std::vector<model::MedicineReference>> MasterRepository::SearchMedicines(const Context& ctx,
                                                                                 const std::string& search,
                                                                                 int limit) const {
  return ReadList<model::MedicineReference>(
      *pool_, ctx,
      Select(kMedicineColumns,
             " FROM medicine_references WHERE (code ILIKE $1 OR name ILIKE $1 OR generic_name ILIKE $1) "
             "AND is_active = true ORDER BY name LIMIT $2"),
      "failed to search medicines", "failed to scan medicine", Pattern(search), limit);
}

Expected<std::optional<model::MedicineReference>> MasterRepository::GetMedicineReferenceByID(
    const Context& ctx, const platform::Uuid& id) const {
  auto row = pool_->SelectOne<model::MedicineReference>(
      ctx, Select(kMedicineColumns, " FROM medicine_references WHERE id = $1"), id);
  if (!row) return Fail(row.error().Wrap("failed to get medicine"));
  return std::move(*row);
}

}  // namespace repository
