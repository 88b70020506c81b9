/*
 * Reads and writes settings rows, each addressed by centre, category and key. Both readers share
 * one column list and pass what they find through NormalizeStoredValue, while Upsert normalizes
 * before it writes. Each method runs a single statement on the pool, so nothing ties two calls
 * together in a transaction. Database errors come back wrapped with the operation that failed.
 */
#include "repository/settings_repository.hpp"

#include "platform/db/db.hpp"

namespace repository {

namespace {

constexpr const char* kSelectSetting =
    "SELECT id, puskesmas_id, category, key, value, description, created_at, updated_at FROM settings ";

// The stored JSON text read as a generic value; empty, NULL or unreadable
// text gives null.
void NormalizeStoredValue(model::Setting& s) {
  if (s.value.text.empty()) return;
  auto normal = model::NormalizeJsonValue(s.value.text);
  // A parse failure is dropped here instead of returned, so one unreadable row does not make the
  // whole list fail.
  s.value.text = normal ? std::move(*normal) : std::string();
}

}  // namespace

SettingsRepository::SettingsRepository(std::shared_ptr<platform::db::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<SettingsRepository> NewSettingsRepository(std::shared_ptr<platform::db::Pool> pool) {
  return std::make_shared<SettingsRepository>(std::move(pool));
}

platform::Expected<std::vector<model::Setting>> SettingsRepository::ListByPuskesmas(const platform::Context& ctx,
                                                                                    const platform::Uuid& puskesmas_id,
                                                                                    const std::string& category) const {
  // Add stores a value and returns the placeholder for it, so the text and the arguments stay in
  // step. With a category the filter reads puskesmas_id = $1 AND category = $2; without one only
  // $1 exists.
  platform::db::Args args;
  std::string sql = kSelectSetting;
  sql += "WHERE puskesmas_id = " + args.Add(puskesmas_id);
  if (!category.empty()) sql += " AND category = " + args.Add(category);
  sql += " ORDER BY category, key";

  auto rows = pool_->Query(ctx, sql, args);
  if (!rows) return platform::Fail(rows.error().Wrap("failed to list settings"));
  std::vector<model::Setting> out;
  std::string err;
  // One row that cannot be scanned fails the whole call; no partial list is returned.
  if (!platform::db::detail::ScanRows(*rows, out, &err))
    return platform::Fail(platform::Error(err).Wrap("failed to scan setting"));
  for (auto& s : out) NormalizeStoredValue(s);
  return out;
}

platform::Expected<std::optional<model::Setting>> SettingsRepository::GetByKey(const platform::Context& ctx,
                                                                               const platform::Uuid& puskesmas_id,
                                                                               const std::string& category,
                                                                               const std::string& key) const {
  auto row = pool_->SelectOne<model::Setting>(
      ctx, std::string(kSelectSetting) + "WHERE puskesmas_id = $1 AND category = $2 AND key = $3", puskesmas_id,
      category, key);
  if (!row) return platform::Fail(row.error().Wrap("failed to get setting"));
  // The outer check above covers the query, this one the optional row; an absent setting skips
  // normalizing and is returned as empty, not as an error.
  if (*row) NormalizeStoredValue(**row);
  return std::move(*row);
}

platform::Expected<void> SettingsRepository::Upsert(const platform::Context& ctx, model::Setting& setting) const {
  std::optional<std::string> value;
  if (!setting.value.text.empty()) {
    auto normal = model::NormalizeJsonValue(setting.value.text);
    // Unlike the readers, a write refuses text that does not parse. This happens before the id is
    // set, so the caller's record is still untouched.
    if (!normal) return platform::Fail(normal.error().Wrap("failed to marshal value"));
    value = std::move(*normal);
  } else {
    // Empty text is stored as the JSON literal null, not as SQL NULL, and the caller's text
    // becomes "null" after a successful write.
    value = "null";
  }
  if (setting.id.IsNil()) setting.id = platform::Uuid::New();

  // The conflict branch leaves the stored id alone, so RETURNING matters: if the key already
  // exists under id A and the caller brought a new id B, setting.id ends as A. A description bound
  // as NULL keeps the stored one through COALESCE; any other replaces it.
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO settings (id, puskesmas_id, category, key, value, description) "
                             "VALUES ($1, $2, $3, $4, $5, $6) "
                             "ON CONFLICT (puskesmas_id, category, key) DO UPDATE SET "
                             "value = EXCLUDED.value, "
                             "description = COALESCE(EXCLUDED.description, settings.description), "
                             "updated_at = CURRENT_TIMESTAMP "
                             "RETURNING id, created_at, updated_at",
                             setting.id, setting.puskesmas_id, setting.category, setting.key, value,
                             setting.description.value);
  if (!row) return platform::Fail(row.error().Wrap("failed to upsert setting"));
  if (!*row) return platform::Fail(platform::Error("no row returned").Wrap("failed to upsert setting"));
  auto scanned = (*row)->Scan(setting.id, setting.created_at, setting.updated_at);
  if (!scanned) return platform::Fail(scanned.error().Wrap("failed to upsert setting"));
  // Set last, so a failed write leaves the caller's text as it was given.
  setting.value.text = std::move(*value);
  return {};
}

platform::Expected<void> SettingsRepository::Delete(const platform::Context& ctx, const platform::Uuid& puskesmas_id,
                                                    const std::string& category, const std::string& key) const {
  auto affected = pool_->Exec(ctx, "DELETE FROM settings WHERE puskesmas_id = $1 AND category = $2 AND key = $3",
                              puskesmas_id, category, key);
  if (!affected) return platform::Fail(affected.error().Wrap("failed to delete setting"));
  // Deleting the same key twice therefore succeeds once and then fails.
  if (*affected == 0) return platform::Fail("setting not found");
  return {};
}

}  // namespace repository
