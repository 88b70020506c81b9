/*
 * Copies a setting into its answer form; the value is handed over as raw JSON, without being
 * parsed here.
 */
#include "dto/response/settings_response.hpp"

namespace dto::response {

SettingResponse ToSettingResponse(const model::Setting& s) {
  SettingResponse r;
  r.id = s.id;
  r.puskesmas_id = s.puskesmas_id;
  r.category = s.category;
  r.key = s.key;
  r.value = s.value;
  r.description = s.description;
  r.created_at = s.created_at;
  r.updated_at = s.updated_at;
  return r;
}

}  // namespace dto::response
