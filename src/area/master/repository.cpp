/*
 * Turns the reference tables of PostgreSQL into typed records and upserts imported ICD codes. A
 * read takes its column list from the record type through SelectFrom, adds a fixed table and
 * clause text, runs one statement on the pool and wraps a failure with a text naming the read. The
 * searches also turn their term into an ILIKE pattern and cap the rows with a limit. The two
 * imports share BatchUpsert, which runs their statements inside one transaction. The pool is the
 * only state, so the methods need no order of calls.
 */
#include "area/master/repository.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::master {

namespace db = platform::db;
using platform::Context;
using platform::Expected;
using platform::Wrapped;

namespace {

// SELECT <every column of T> FROM <rest>.
template <class T>
std::string SelectFrom(const char* rest) {
  // The rest is joined into the SQL as plain text, so it must stay a fixed string: table name
  // first, then the clauses. Values from callers go through $1, $2 and are bound by Select. The
  // columns follow the record type, so a column added to a record must also exist in its table.
  return "SELECT " + db::Columns<T>() + " FROM " + rest;
}

// The pattern of a search: the term as it came, so "%" and "_" in it are
// wildcards too.
std::string Pattern(const std::string& search) { return "%" + search + "%"; }

// Runs one upsert per record in one transaction; the first failing
// statement ends it and rolls everything back.
template <class T, class Stmt>
Expected<void> BatchUpsert(const db::Pool& pool, const Context& ctx, const std::vector<T>& codes, const char* what,
                           Stmt&& stmt) {
  // The statements must run on tx, not on the pool, or they would fall outside the transaction and
  // survive a rollback. An empty list runs no statement and succeeds.
  return pool.InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    // One statement per record lets the same code occur twice in a list; PostgreSQL refuses a
    // single multi-row INSERT with ON CONFLICT DO UPDATE that would touch one row twice.
    for (const auto& c : codes) {
      // Adds the record's code to the error, as in "failed to batch upsert ICD-10 A00", so the
      // failing entry can be found in a long import. T therefore needs a member named code.
      if (auto done = stmt(tx, c); !done) return platform::Fail(done.error().Wrap(platform::Cat(what, " ", c.code)));
    }
    return {};
  });
}

}  // namespace

// Shares ownership of the pool, which must not be null: the methods dereference it without a
// check.
MasterRepository::MasterRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// ---------------------------------------------------------------- regions

Expected<std::vector<Province>> MasterRepository::GetAllProvinces(const Context& ctx) const {
  return Wrapped(pool_->Select<Province>(ctx, SelectFrom<Province>("provinces ORDER BY name")),
                 "failed to get provinces");
}

Expected<std::vector<Regency>> MasterRepository::GetRegenciesByProvince(const Context& ctx,
                                                                        const std::string& province_code) const {
  // The province itself is not looked up, so an unknown code gives the same empty list as a
  // province without regencies.
  return Wrapped(pool_->Select<Regency>(ctx, SelectFrom<Regency>("regencies WHERE province_code = $1 ORDER BY name"),
                                        province_code),
                 "failed to get regencies");
}

Expected<std::vector<District>> MasterRepository::GetDistrictsByRegency(const Context& ctx,
                                                                        const std::string& regency_code) const {
  return Wrapped(pool_->Select<District>(ctx, SelectFrom<District>("districts WHERE regency_code = $1 ORDER BY name"),
                                         regency_code),
                 "failed to get districts");
}

Expected<std::vector<Village>> MasterRepository::GetVillagesByDistrict(const Context& ctx,
                                                                       const std::string& district_code) const {
  return Wrapped(pool_->Select<Village>(ctx, SelectFrom<Village>("villages WHERE district_code = $1 ORDER BY name"),
                                        district_code),
                 "failed to get villages");
}

Expected<std::vector<Village>> MasterRepository::SearchVillages(const Context& ctx, const std::string& search,
                                                                int limit) const {
  // Matches the name alone, across all districts; villages of the same name are told apart by the
  // district_code in each record.
  return Wrapped(pool_->Select<Village>(ctx, SelectFrom<Village>("villages WHERE name ILIKE $1 ORDER BY name LIMIT $2"),
                                        Pattern(search), limit),
                 "failed to search villages");
}

// ---------------------------------------------------------------- ICD

Expected<std::vector<ICD10Code>> MasterRepository::SearchICD10(const Context& ctx, const std::string& search,
                                                               int limit) const {
  // The parentheses matter because AND binds tighter than OR: without them is_active would
  // restrict the name_id match alone, and inactive codes would come back by code or name. A null
  // name_id does not stop a row from matching by its code or name. The one bound pattern serves
  // all three uses of $1.
  return Wrapped(pool_->Select<ICD10Code>(
                     ctx,
                     SelectFrom<ICD10Code>("icd10_codes WHERE (code ILIKE $1 OR name ILIKE $1 OR name_id ILIKE "
                                           "$1) AND is_active = true ORDER BY code LIMIT $2"),
                     Pattern(search), limit),
                 "failed to search ICD-10");
}

Expected<std::optional<ICD10Code>> MasterRepository::GetICD10ByCode(const Context& ctx, const std::string& code) const {
  // Compares with "=" and no pattern, so "%" has no special meaning here. At most one row can
  // match, since the ON CONFLICT (code) of the import requires a unique index on that column.
  return Wrapped(pool_->SelectOne<ICD10Code>(ctx, SelectFrom<ICD10Code>("icd10_codes WHERE code = $1"), code),
                 "failed to get ICD-10");
}

Expected<std::vector<ICD9CMCode>> MasterRepository::SearchICD9CM(const Context& ctx, const std::string& search,
                                                                 int limit) const {
  return Wrapped(
      pool_->Select<ICD9CMCode>(ctx,
                                SelectFrom<ICD9CMCode>("icd9cm_codes WHERE (code ILIKE $1 OR name ILIKE $1 OR name_id "
                                                       "ILIKE $1) AND is_active = true ORDER BY code LIMIT $2"),
                                Pattern(search), limit),
      "failed to search ICD-9-CM");
}

Expected<void> MasterRepository::BatchUpsertICD10(const Context& ctx, const std::vector<ICD10Code>& codes) const {
  return BatchUpsert(*pool_, ctx, codes, "failed to batch upsert ICD-10", [&](const db::Tx& tx, const ICD10Code& c) {
    // block_id, parent_code and is_billable are not written: an existing row keeps its values, a
    // new one gets the column defaults. name_id and description are replaced even when the record
    // has none. is_active is taken from the record, where it defaults to false, so a caller must
    // set it or SearchICD10 will not find the code.
    return tx.Exec(ctx,
                   "INSERT INTO icd10_codes (code, name, name_id, description, is_active) "
                   "VALUES ($1, $2, $3, $4, $5) "
                   "ON CONFLICT (code) DO UPDATE SET name = EXCLUDED.name, "
                   "name_id = EXCLUDED.name_id, description = EXCLUDED.description, "
                   "is_active = EXCLUDED.is_active",
                   c.code, c.name, c.name_id, c.description, c.is_active);
  });
}

Expected<void> MasterRepository::BatchUpsertICD9CM(const Context& ctx, const std::vector<ICD9CMCode>& codes) const {
  return BatchUpsert(*pool_, ctx, codes, "failed to batch upsert ICD-9-CM", [&](const db::Tx& tx, const ICD9CMCode& c) {
    // As with ICD-10, is_active must be set by the caller, and chapter_id and parent_code of an
    // existing row stay as they are.
    return tx.Exec(ctx,
                   "INSERT INTO icd9cm_codes (code, name, name_id, is_active) "
                   "VALUES ($1, $2, $3, $4) "
                   "ON CONFLICT (code) DO UPDATE SET name = EXCLUDED.name, "
                   "name_id = EXCLUDED.name_id, is_active = EXCLUDED.is_active",
                   c.code, c.name, c.name_id, c.is_active);
  });
}

// ---------------------------------------------------------------- laboratory

Expected<std::vector<LabCategory>> MasterRepository::GetLabCategories(const Context& ctx) const {
  // Name decides only between categories with an equal sort_order.
  return Wrapped(pool_->Select<LabCategory>(ctx, SelectFrom<LabCategory>("lab_categories ORDER BY sort_order, name")),
                 "failed to get lab categories");
}

Expected<std::vector<LabTest>> MasterRepository::SearchLabTests(const Context& ctx, const std::string& search,
                                                                int limit) const {
  // An empty term becomes "%%", which matches any code. Sorting comes before the cut, so with a
  // limit of 20 the tests with the lowest sort_order are kept.
  return Wrapped(
      pool_->Select<LabTest>(ctx,
                             SelectFrom<LabTest>("lab_tests WHERE (code ILIKE $1 OR name ILIKE $1 OR name_id ILIKE $1) "
                                                 "AND is_active = true ORDER BY sort_order, name LIMIT $2"),
                             Pattern(search), limit),
      "failed to search lab tests");
}

// ---------------------------------------------------------------- medicines

Expected<std::vector<MedicineCategory>> MasterRepository::GetMedicineCategories(const Context& ctx) const {
  // MedicineCategory and LabCategory are the same type, so the compiler would not notice a wrong
  // table name here.
  return Wrapped(pool_->Select<MedicineCategory>(
                     ctx, SelectFrom<MedicineCategory>("medicine_categories ORDER BY sort_order, name")),
                 "failed to get medicine categories");
}

Expected<std::vector<MedicineForm>> MasterRepository::GetMedicineForms(const Context& ctx) const {
  // Forms and units are both Term; the table name alone tells them apart.
  return Wrapped(pool_->Select<MedicineForm>(ctx, SelectFrom<MedicineForm>("medicine_forms ORDER BY name")),
                 "failed to get medicine forms");
}

Expected<std::vector<MedicineUnit>> MasterRepository::GetMedicineUnits(const Context& ctx) const {
  return Wrapped(pool_->Select<MedicineUnit>(ctx, SelectFrom<MedicineUnit>("medicine_units ORDER BY name")),
                 "failed to get medicine units");
}

Expected<std::vector<MedicineFrequency>> MasterRepository::GetMedicineFrequencies(const Context& ctx) const {
  return Wrapped(
      pool_->Select<MedicineFrequency>(ctx, SelectFrom<MedicineFrequency>("medicine_frequencies ORDER BY code")),
      "failed to get medicine frequencies");
}

Expected<std::vector<MedicineReference>> MasterRepository::SearchMedicines(const Context& ctx,
                                                                           const std::string& search, int limit) const {
  // Looks in generic_name where the other coded searches use name_id, which this record does not
  // have.
  return Wrapped(pool_->Select<MedicineReference>(
                     ctx,
                     SelectFrom<MedicineReference>("medicine_references WHERE (code ILIKE $1 OR name ILIKE $1 OR "
                                                   "generic_name ILIKE $1) AND is_active = true ORDER BY name "
                                                   "LIMIT $2"),
                     Pattern(search), limit),
                 "failed to search medicines");
}

Expected<std::optional<MedicineReference>> MasterRepository::GetMedicineReferenceByID(const Context& ctx,
                                                                                      const platform::Uuid& id) const {
  // Has no is_active condition, unlike SearchMedicines, so a reference that has left the search
  // can still be resolved from a stored id.
  return Wrapped(
      pool_->SelectOne<MedicineReference>(ctx, SelectFrom<MedicineReference>("medicine_references WHERE id = $1"), id),
      "failed to get medicine");
}

// Callers get the narrow const interface, which leaves the imports and other reads out of reach.
// Each call makes a new repository over the shared pool.
std::shared_ptr<const MedicineReferences> NewMedicineReferences(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<MasterRepository>(std::move(pool));
}

}  // namespace area::master
