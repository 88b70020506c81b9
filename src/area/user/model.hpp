#pragma once
// A staff account: one row of users with its login bookkeeping, the roles it
// holds and, where a caller loads them, its permissions and health centre.
#include <optional>
#include <string>
#include <vector>

#include "area/puskesmas/face.hpp"
#include "area/role/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace platform::json {
class Writer;
}

namespace area::user {

// Account status, a text.
using UserStatus = std::string;
inline constexpr const char* UserStatusActive = "active";
inline constexpr const char* UserStatusInactive = "inactive";
inline constexpr const char* UserStatusSuspended = "suspended";

struct User {
  platform::Uuid id;
  platform::Uuid puskesmas_id;
  std::string username;
  std::string email;
  std::string password_hash;  // never written to JSON
  std::string full_name;
  std::optional<std::string> nip;
  std::optional<std::string> nik;
  std::optional<std::string> phone;
  std::optional<std::string> avatar_url;
  std::optional<std::string> sip_number;
  std::optional<std::string> str_number;
  std::optional<std::string> specialization;
  UserStatus status;
  std::optional<platform::Time> email_verified_at;
  std::optional<platform::Time> last_login_at;
  std::optional<platform::Time> password_changed_at;
  int32_t failed_login_attempts = 0;           // never written to JSON
  std::optional<platform::Time> locked_until;  // never written to JSON
  std::optional<platform::Time> deleted_at;
  platform::Time created_at;
  platform::Time updated_at;
  std::optional<platform::Uuid> created_by;
  std::optional<platform::Uuid> updated_by;
  std::vector<role::Role> roles;
  std::vector<role::Permission> permissions;
  std::optional<puskesmas::Puskesmas> puskesmas;

  // Only "active" accounts may log in or refresh a token.
  [[nodiscard]] bool IsActive() const { return status == UserStatusActive; }
  // A lock time in the past counts as no lock.
  [[nodiscard]] bool IsLocked() const { return locked_until && platform::Time::NowUTC() < *locked_until; }
  [[nodiscard]] bool IsDeleted() const { return deleted_at.has_value(); }

  // The JSON form of the record: the secret and the lock bookkeeping are left
  // out, and so is every optional member that is not set (see UserJSON).
  void EncodeJSON(platform::json::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, puskesmas_id, username, email, password_hash, full_name, nip, nik, phone, avatar_url,
                       sip_number, str_number, specialization, status, email_verified_at, last_login_at,
                       password_changed_at, failed_login_attempts, locked_until, deleted_at, created_at, updated_at,
                       created_by, updated_by, roles, permissions, puskesmas))

// The keys of a User in its JSON form, in order.
PLATFORM_VIEW_OMIT(UserJSON, User,
                   (id, puskesmas_id, username, email, full_name, nip, nik, phone, avatar_url, sip_number, str_number,
                    specialization, status, email_verified_at, last_login_at, password_changed_at, deleted_at,
                    created_at, updated_at, created_by, updated_by, roles, permissions, puskesmas))

}  // namespace area::user
