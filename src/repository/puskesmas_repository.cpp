/*
 * Reads and writes health centres in the puskesmas table through a shared connection pool. Values
 * travel to the database as bound parameters, while column lists and sort keywords are joined into
 * the SQL text from fixed strings. List sends two statements, a count and then a page, built on
 * the same conditions; the other methods send one. Database errors come back wrapped in a phrase
 * naming the step that failed. Create and Update also write the stored times back into the
 * caller's record.
 */
#include "repository/puskesmas_repository.hpp"

#include <algorithm>
#include <cctype>

#include "platform/db/db.hpp"

namespace repository {

namespace {

// Shared by List and FindByID, so a record has the same fields filled whichever way it was read.
constexpr const char* kColumns =
    "id, code, name, type, accreditation, address, village_code, district_code, regency_code, province_code, "
    "postal_code, latitude, longitude, phone, email, website, head_name, head_nip, is_active, created_at, updated_at";

// The accepted sort keys; anything else sorts by name.
std::string SortColumn(const std::string& sort_by) {
  // The result goes straight into ORDER BY, where a bound parameter cannot name a column, so only
  // these literals may come out. The match is exact: "code" sorts by code, "CODE" falls back to
  // name.
  static constexpr const char* kAccepted[] = {"name", "code", "created_at", "is_active"};
  for (const char* c : kAccepted)
    if (sort_by == c) return c;
  return "name";
}

// Returns one of two fixed words, so the caller's text never reaches the SQL: "desc" becomes
// "DESC", while an empty or unknown word gives "ASC".
std::string SortDirection(const std::string& sort_order) {
  std::string upper = sort_order;
  // The unsigned char parameter matters, because toupper is undefined for negative char values
  // such as UTF-8 bytes.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "DESC" ? "DESC" : "ASC";
}

}  // namespace

PuskesmasRepository::PuskesmasRepository(std::shared_ptr<platform::db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<PuskesmasRepository> NewPuskesmasRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<PuskesmasRepository>(std::move(pool));
}

platform::Expected<std::pair<std::vector<model::Puskesmas>, int64_t>> PuskesmasRepository::List(
    const platform::Context& ctx, const PuskesmasListParams& params) const {
  platform::db::Args args;
  // A condition that is always true lets each filter start with " AND" and keeps the WHERE valid
  // when there are none.
  std::string where = "1=1";
  if (!params.Search.empty()) {
    // The pattern is bound once and its placeholder used twice, for name and for code.
    std::string p = args.Add("%" + params.Search + "%");
    where += " AND (name ILIKE " + p + " OR code ILIKE " + p + ")";
  }
  // Tests whether the filter is present, not its value: false lists the inactive centres.
  if (params.IsActive) where += " AND is_active = " + args.Add(*params.IsActive);

  // Must run before the limit and offset join args, since this statement has no placeholders for
  // them. It is separate from the page query, so a concurrent change can make total and page
  // differ.
  auto count_row = pool_->QueryRow(ctx, "SELECT COUNT(*) FROM puskesmas WHERE " + where, args);
  if (!count_row) return platform::Fail(count_row.error().Wrap("failed to count puskesmas"));
  int64_t total = 0;
  if (*count_row) {
    auto scanned = (*count_row)->Scan(total);
    if (!scanned) return platform::Fail(scanned.error().Wrap("failed to count puskesmas"));
  }

  std::string sql = std::string("SELECT ") + kColumns + " FROM puskesmas WHERE " + where + " ORDER BY " +
                    SortColumn(params.SortBy) + " " + SortDirection(params.SortOrder);
  // Numbering continues after the filters: with both a search and IsActive set, the limit is $3
  // and the offset $4.
  sql += " LIMIT " + args.Add(params.Limit);
  sql += " OFFSET " + args.Add(params.Offset);
  auto rows = pool_->Query(ctx, sql, args);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list puskesmas"));
  std::vector<model::Puskesmas> out;
  std::string err;
  if (!platform::db::detail::ScanRows(*rows, out, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan puskesmas"));
  return std::make_pair(std::move(out), total);
}

platform::Expected<std::optional<model::Puskesmas>> PuskesmasRepository::FindByID(const platform::Context& ctx,
                                                                                  const platform::Uuid& id) const {
  auto row =
      pool_->SelectOne<model::Puskesmas>(ctx, std::string("SELECT ") + kColumns + " FROM puskesmas WHERE id = $1", id);
  if (!row) return platform::Fail(row.error().Wrap("failed to get puskesmas"));
  return std::move(*row);
}

// A nil exclude_id suits a new centre, as Create never stores a nil id. The answer holds only at
// the moment of the query.
platform::Expected<bool> PuskesmasRepository::ExistsCode(const platform::Context& ctx, const std::string& code,
                                                         const platform::Uuid& exclude_id) const {
  auto row = pool_->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM puskesmas WHERE LOWER(code) = LOWER($1) AND id != $2)",
                             code, exclude_id);
  if (!row) return platform::Fail(row.error().Wrap("failed to check code"));
  bool exists = false;
  if (*row) {
    auto scanned = (*row)->Scan(exists);
    if (!scanned) return platform::Fail(scanned.error().Wrap("failed to check code"));
  }
  return exists;
}

platform::Expected<void> PuskesmasRepository::Create(const platform::Context& ctx, model::Puskesmas& p) const {
  // Set before the insert, so the caller's record keeps the new id even when the insert fails.
  if (p.id.IsNil()) p.id = platform::Uuid::New();
  // The arguments follow the column list position by position; a new column needs its place in the
  // list, a placeholder and an argument.
  auto row = pool_->QueryRow(
      ctx,
      "INSERT INTO puskesmas (id, code, name, type, accreditation, address, village_code, district_code, "
      "regency_code, province_code, postal_code, latitude, longitude, phone, email, website, head_name, head_nip, "
      "is_active) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
      "RETURNING created_at, updated_at",
      p.id, p.code, p.name, p.type, p.accreditation, p.address, p.village_code, p.district_code, p.regency_code,
      p.province_code, p.postal_code, p.latitude, p.longitude, p.phone, p.email, p.website, p.head_name, p.head_nip,
      p.is_active);
  if (!row) return platform::Fail(row.error().Wrap("failed to create puskesmas"));
  if (!*row) return platform::Fail(platform::Error("no row returned").Wrap("failed to create puskesmas"));
  auto scanned = (*row)->Scan(p.created_at, p.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to create puskesmas"));
  return {};
}

// Overwrites all the listed columns, so the caller must pass a complete record; a field left blank
// replaces the stored value. The arguments keep Create's order, with the id as $1 in the WHERE.
platform::Expected<void> PuskesmasRepository::Update(const platform::Context& ctx, model::Puskesmas& p) const {
  auto row = pool_->QueryRow(
      ctx,
      "UPDATE puskesmas SET code = $2, name = $3, type = $4, accreditation = $5, address = $6, village_code = $7, "
      "district_code = $8, regency_code = $9, province_code = $10, postal_code = $11, latitude = $12, "
      "longitude = $13, phone = $14, email = $15, website = $16, head_name = $17, head_nip = $18, is_active = $19, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = $1 RETURNING created_at, updated_at",
      p.id, p.code, p.name, p.type, p.accreditation, p.address, p.village_code, p.district_code, p.regency_code,
      p.province_code, p.postal_code, p.latitude, p.longitude, p.phone, p.email, p.website, p.head_name, p.head_nip,
      p.is_active);
  if (!row) return platform::Fail(row.error().Wrap("failed to update puskesmas"));
  // RETURNING doubles as the existence check: no row back means no row had this id.
  if (!*row) return platform::Fail("puskesmas not found");
  auto scanned = (*row)->Scan(p.created_at, p.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to update puskesmas"));
  return {};
}

}  // namespace repository
