#pragma once
// The portal's SQL: portal accounts (rows of patients with portal_enabled),
// their refresh tokens and reset codes, kept only as SHA-256 digests (callers
// pass the plain value, the repository digests it), and the activity log.
// A soft-deleted patient or one without portal access is found by no lookup.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/auth/face.hpp"
#include "area/patient/face.hpp"
#include "area/portal/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
class Rows;
}  // namespace platform::db

namespace area::portal {

// A portal account: the patient with the password hash and the lock.
struct Account {
  patient::Patient patient;
  int32_t failed_login_attempts = 0;
  std::optional<platform::Time> locked_until;

  [[nodiscard]] bool IsLocked() const { return locked_until && platform::Time::NowUTC() < *locked_until; }
};

// A refresh token to store with the account it was issued to.
struct IssuedRefresh {
  std::string token;  // plain; stored as its digest
  platform::Time expires_at;
  std::string device_info;
  std::string ip_address;
};

// What the activity log records of one action.
struct Activity {
  std::string action;
  std::string resource_type;
  std::optional<platform::Uuid> resource_id;
  Client client;
};

// The account columns a registration writes.
struct NewAccount {
  platform::Uuid id;  // drawn by the caller: the first token names it
  platform::Uuid puskesmas_id;
  std::string nik, full_name, birth_date, phone, email, username, password_hash;
};

class PortalRepository {
 public:
  explicit PortalRepository(std::shared_ptr<platform::db::Pool> pool);

  // The living portal account of the login name / NIK / phone / id; empty
  // when there is none. When several portal accounts match, the oldest.
  platform::Expected<std::optional<Account>> FindByUsername(const platform::Context& ctx,
                                                            const std::string& username) const;
  platform::Expected<std::optional<Account>> FindByNIK(const platform::Context& ctx, const std::string& nik) const;
  platform::Expected<std::optional<Account>> FindByPhone(const platform::Context& ctx, const std::string& phone) const;
  platform::Expected<std::optional<Account>> FindByID(const platform::Context& ctx, const platform::Uuid& id) const;

  // Whether a living patient holds the login name in any letter case / the
  // NIK (portal account or not), or a living portal account the phone.
  // Phone numbers compare in one form (portal_phone_key of the schema:
  // spaces and dashes dropped, 62 and +62 read as 0), here and in FindByPhone.
  platform::Expected<bool> UsernameTaken(const platform::Context& ctx, const std::string& username) const;
  platform::Expected<bool> NIKTaken(const platform::Context& ctx, const std::string& nik) const;
  platform::Expected<bool> PortalPhoneTaken(const platform::Context& ctx, const std::string& phone) const;

  // The account with its medical record number and its first refresh token,
  // in one transaction. A unique violation comes back as the database error
  // (its constraint names what was taken).
  platform::Expected<void> CreateAccount(const platform::Context& ctx, const NewAccount& acc,
                                         const IssuedRefresh& refresh) const;

  // One attempt of the living account's password, check() run once it is
  // admitted (see CheckAttempt in area/auth/face.hpp); the right password
  // sets last_login_at to now.
  platform::Expected<auth::Checked> CheckAttempt(const platform::Context& ctx, const platform::Uuid& id,
                                                 const std::function<bool()>& check) const;
  // Decides a login under the account's row lock from the account as stored
  // now (none: gone, or its portal closed): the refresh token to store with
  // it, none to store nothing. Its failure rolls the transaction back.
  using Sign = std::function<platform::Expected<std::optional<IssuedRefresh>>(const std::optional<Account>& now)>;
  // In one transaction: the living account read under a shared lock of its
  // row (a change to it waits, and so it waits for one) and handed to sign,
  // and the refresh token sign gives stored, while the lock holds.
  platform::Expected<void> SignIn(const platform::Context& ctx, const platform::Uuid& id, const Sign& sign) const;
  // Uses up the patient's presented refresh token and stores the new one, in
  // one transaction under a shared lock of the living account's row (so that
  // a reset's revocation of its tokens waits for it, or it for the reset);
  // false (nothing written) when the token is not the patient's, not stored,
  // revoked or expired, or the account is gone. Of concurrent uses of one
  // token exactly one succeeds.
  platform::Expected<bool> ExchangeRefreshToken(const platform::Context& ctx, const platform::Uuid& patient_id,
                                                const std::string& presented, const IssuedRefresh& next) const;
  // Revokes every usable refresh token of the patient (revoked rows keep
  // their first revocation time).
  platform::Expected<void> RevokeAllTokens(const platform::Context& ctx, const platform::Uuid& patient_id) const;

  // The new hash and updated_at, and every refresh token of the patient
  // revoked, in one transaction under the patient's row lock: true when the
  // stored hash is still the one the current password was checked against,
  // false (nothing changed) when it changed in between; empty when there is
  // no such living account.
  platform::Expected<std::optional<bool>> ChangePassword(const platform::Context& ctx, const platform::Uuid& patient_id,
                                                         const std::string& checked_hash,
                                                         const std::string& password_hash) const;
  // Stores a reset code unless the patient has one not used that is younger
  // than interval (under the patient's row lock), and drops the codes not
  // used beyond the newest keep: whether the code was stored.
  platform::Expected<bool> IssuePasswordReset(const platform::Context& ctx, const platform::Uuid& patient_id,
                                              const std::string& code, const platform::Time& expires_at,
                                              std::chrono::seconds interval, int64_t keep) const;
  // Drops a code just stored whose mail could not go out.
  platform::Expected<void> WithdrawPasswordReset(const platform::Context& ctx, const std::string& code) const;
  // Uses the code up, sets the hash and revokes the patient's refresh tokens,
  // then runs end_sessions under the patient's row lock, in one transaction:
  // the patient, or empty when the code is not stored, used or expired
  // (nothing written then). end_sessions' failure rolls it all back.
  using EndSessions = std::function<platform::Expected<void>(const platform::Uuid& patient_id)>;
  platform::Expected<std::optional<platform::Uuid>> ResetPassword(const platform::Context& ctx, const std::string& code,
                                                                  const std::string& password_hash,
                                                                  const EndSessions& end_sessions = {}) const;

  // Writes the six profile columns the request sent (and updated_at).
  platform::Expected<void> UpdateProfile(const platform::Context& ctx, const platform::Uuid& patient_id,
                                         const UpdateProfileRequest& req) const;

  platform::Expected<void> LogActivity(const platform::Context& ctx, const platform::Uuid& patient_id,
                                       const Activity& a) const;
  // The newest entries first, at most limit.
  platform::Expected<std::vector<PortalLog>> GetActivities(const platform::Context& ctx,
                                                           const platform::Uuid& patient_id, int64_t limit) const;

 private:
  // The account of the first of the rows (the columns FindWhere reads).
  static platform::Expected<std::optional<Account>> ReadAccount(const platform::db::Rows& rows);
  platform::Expected<std::optional<Account>> FindWhere(const platform::Context& ctx, const std::string& where,
                                                       const std::string& value) const;

  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::portal
