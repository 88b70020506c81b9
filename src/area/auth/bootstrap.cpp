/*
 * Creates the first administrator from the settings if the users table is empty, and reports the
 * result as an outcome instead of an error. A cheap look for any user comes first, then the
 * settings are checked, the password is hashed and the repository inserts the account. The
 * repository looks again under a lock, because another instance may have created a user since the
 * first look.
 */
#include "area/auth/bootstrap.hpp"

#include "area/auth/repository.hpp"
#include "area/user/face.hpp"
#include "platform/auth/password.hpp"
#include "platform/log/log.hpp"

namespace area::auth {

namespace log = platform::log;

namespace {
bool LooksLikeEmail(const std::string& s) {
  // Wants exactly one @ with text on both sides and no blanks: a@b passes, @b and a@b@c do not.
  size_t at = s.find('@');
  return at != std::string::npos && at > 0 && at + 1 < s.size() && s.find('@', at + 1) == std::string::npos &&
         s.find_first_of(" \t\r\n") == std::string::npos;
}
}  // namespace

BootstrapOutcome BootstrapFirstAdmin(const platform::Context& ctx, const std::shared_ptr<platform::db::Pool>& pool,
                                     const config::AdminConfig& admin) {
  AuthRepository repo(pool);
  auto any = repo.AnyUserExists(ctx);
  if (!any) {
    log::Error().Err(any.error()).Msg("Failed to check for existing users");
    return BootstrapOutcome::kFailed;
  }
  // Comes before the settings are looked at, so an installation with accounts gets no warnings
  // about unset or unusable ADMIN_ values.
  if (*any) return BootstrapOutcome::kUsersExist;

  if (admin.Password.empty()) {
    log::Warn().Msg("No user exists and ADMIN_PASSWORD is not set: no one can sign in yet");
    return BootstrapOutcome::kNoPassword;
  }
  // The same bounds as the username rule of LoginRequest, so the name made here is one the login
  // form accepts.
  if (admin.Username.size() < 3 || admin.Username.size() > 50) {
    log::Error()
        .Str("username", admin.Username)
        .Msg("ADMIN_USERNAME must be 3 to 50 characters; first administrator not created");
    return BootstrapOutcome::kInvalid;
  }
  if (!LooksLikeEmail(admin.Email)) {
    log::Error().Str("email", admin.Email).Msg("ADMIN_EMAIL is not an e-mail address; first administrator not created");
    return BootstrapOutcome::kInvalid;
  }
  if (auto strong = ::auth::ValidatePasswordStrength(admin.Password); !strong) {
    log::Error().Err(strong.error()).Msg("ADMIN_PASSWORD is too weak; first administrator not created");
    return BootstrapOutcome::kInvalid;
  }
  auto hash = ::auth::HashPassword(admin.Password);
  if (!hash) {
    log::Error().Err(hash.error()).Msg("Failed to hash password; first administrator not created");
    return BootstrapOutcome::kFailed;
  }

  user::User user;
  // Parse is dereferenced unchecked, which holds only while the constant is a well-formed UUID.
  user.puskesmas_id = *platform::Uuid::Parse(kFirstPuskesmasID);
  user.username = admin.Username;
  user.email = admin.Email;
  user.password_hash = std::move(*hash);
  user.full_name = std::string(kFirstAdminFullName);
  user.status = user::UserStatusActive;
  auto created = repo.CreateFirstAdministrator(ctx, user);
  if (!created) {
    log::Error().Err(created.error()).Msg("Failed to create the first administrator");
    return BootstrapOutcome::kFailed;
  }
  // False means that a user appeared between the first look and the locked one.
  if (!*created) return BootstrapOutcome::kUsersExist;
  // The id was filled in by CreateFirstAdministrator, which takes the user by reference.
  log::Info()
      .Str("user_id", user.id.String())
      .Str("username", user.username)
      .Str("puskesmas_id", std::string(kFirstPuskesmasID))
      .Msg("First administrator created");
  return BootstrapOutcome::kCreated;
}

}  // namespace area::auth
