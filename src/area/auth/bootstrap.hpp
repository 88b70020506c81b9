#pragma once
// The first administrator of a fresh installation. No password is built into
// the program or the migrations: the account is made at start-up from the
// ADMIN_USERNAME, ADMIN_EMAIL and ADMIN_PASSWORD settings, once, while no
// account exists at all.
#include <memory>
#include <string_view>

#include "frame/config/config.hpp"
#include "platform/context.hpp"

namespace platform::db {
class Pool;
}

namespace area::auth {

// The first health centre, seeded with this fixed id by the migrations.
inline constexpr std::string_view kFirstPuskesmasID = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kFirstAdminFullName = "Administrator";

enum class BootstrapOutcome {
  kCreated,     // the account was made
  kUsersExist,  // some account row exists already: nothing done
  kNoPassword,  // ADMIN_PASSWORD unset: warned that no one can sign in
  kInvalid,     // weak password or unusable name or address: logged, nothing made
  kFailed,      // a database failure: logged, nothing made
};

// Creates the first administrator of the first health centre with the system
// role that holds "*" when the users table is empty. Logs its outcome (never
// the password) and never stops the start-up.
BootstrapOutcome BootstrapFirstAdmin(const platform::Context& ctx, const std::shared_ptr<platform::db::Pool>& pool,
                                     const config::AdminConfig& admin);

}  // namespace area::auth
