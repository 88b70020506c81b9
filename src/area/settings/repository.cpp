/*
 * Stores and reads the settings of one health centre, which every statement takes from the Scope.
 * Values pass through NormalizeJsonValue both on the way in and on the way out, but an unreadable
 * one stops a write and only turns empty on a read. A save is one INSERT that becomes an UPDATE
 * when the centre already has that category and key.
 */
#include "area/settings/repository.hpp"

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"

namespace area::settings {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;
using platform::Scope;

namespace {

const std::string kSelect = "SELECT " + db::Columns<Setting>() + " FROM settings ";

// The stored JSON text read as a generic value; empty, NULL or unreadable
// text gives null.
void NormalizeStoredValue(Setting& s) {
  if (s.value.text.empty()) return;
  auto normal = NormalizeJsonValue(s.value.text);
  // Bad text does not fail the read, so one such row cannot take the whole list down.
  s.value.text = normal ? std::move(*normal) : std::string();
}

}  // namespace

SettingsRepository::SettingsRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<std::vector<Setting>> SettingsRepository::List(const Scope& s, const std::string& category) const {
  db::Args args;
  std::string sql = kSelect + "WHERE puskesmas_id = " + args.Add(s.puskesmas_id);
  if (!category.empty()) sql += " AND category = " + args.Add(category);
  sql += " ORDER BY category, key";
  auto rows = pool_->Select<Setting>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list settings"));
  for (auto& setting : *rows) NormalizeStoredValue(setting);
  return rows;
}

Expected<std::optional<Setting>> SettingsRepository::Get(const Scope& s, const std::string& category,
                                                         const std::string& key) const {
  auto row = pool_->SelectOne<Setting>(s.ctx, kSelect + "WHERE puskesmas_id = $1 AND category = $2 AND key = $3",
                                       s.puskesmas_id, category, key);
  if (!row) return Fail(row.error().Wrap("failed to get setting"));
  // No matching row is an empty optional, not an error.
  if (*row) NormalizeStoredValue(**row);
  return row;
}

Expected<void> SettingsRepository::Upsert(const Scope& s, Setting& setting) const {
  std::optional<std::string> value;
  if (!setting.value.text.empty()) {
    auto normal = NormalizeJsonValue(setting.value.text);
    if (!normal) return Fail(normal.error().Wrap("failed to marshal value"));
    value = std::move(*normal);
  } else {
    // The JSON text null, not an SQL NULL; value is thus set on both branches and can be
    // dereferenced after the write.
    value = "null";
  }
  if (setting.id.IsNil()) setting.id = platform::Uuid::New();
  // The scope's centre replaces whatever the caller put in the setting.
  setting.puskesmas_id = s.puskesmas_id;

  // On a conflict the stored row keeps its own id, which RETURNING gives back instead of the new
  // one. A null description leaves the stored one as it was.
  if (auto row = db::WriteReturning(*pool_, s.ctx, setting, "failed to upsert setting",
                                    "INSERT INTO settings (id, puskesmas_id, category, key, value, description) "
                                    "VALUES ($1, $2, $3, $4, $5, $6) "
                                    "ON CONFLICT (puskesmas_id, category, key) DO UPDATE SET "
                                    "value = EXCLUDED.value, "
                                    "description = COALESCE(EXCLUDED.description, settings.description), "
                                    "updated_at = CURRENT_TIMESTAMP "
                                    "RETURNING id, created_at, updated_at",
                                    setting.id, setting.puskesmas_id, setting.category, setting.key, value,
                                    setting.description.value);
      !row)
    return row;
  // Only a successful write puts the normal form into the caller's setting.
  setting.value.text = std::move(*value);
  return {};
}

Expected<bool> SettingsRepository::Delete(const Scope& s, const std::string& category, const std::string& key) const {
  auto affected = pool_->Exec(s.ctx, "DELETE FROM settings WHERE puskesmas_id = $1 AND category = $2 AND key = $3",
                              s.puskesmas_id, category, key);
  if (!affected) return Fail(affected.error().Wrap("failed to delete setting"));
  // False means that no row matched, which is not an error.
  return *affected > 0;
}

}  // namespace area::settings
