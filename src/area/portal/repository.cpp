/*
 * Runs the SQL for portal accounts, their refresh tokens, reset codes and activity log. Account
 * lookups share FindWhere for the query and ReadAccount for the row, and SignIn reads the same
 * columns under a lock. Flows that must succeed or fail as a whole run in InTx: an error returned
 * from the lambda undoes its writes, while a plain empty return keeps what was written so far.
 * Where a flow has a result, it leaves the lambda through a captured variable that is cleared at
 * the lambda's start. The pool is the only state the object holds.
 */
#include "area/portal/repository.hpp"

#include <chrono>
#include <string>

#include "area/patient/face.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::portal {

namespace db = platform::db;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Time;
using platform::Uuid;
using platform::Wrapped;

namespace {

// Only the digest of a token or code is ever stored or compared.
std::string Digest(const std::string& secret) { return ::auth::Sha256Hex(secret); }

// The health centre of self-registered patients.
constexpr const char* kReceptionCode = "PORTAL";
// The name and type matter only when the centre's row is first inserted. The insert skips on
// conflict, so changing these constants does not alter a row that already exists.
constexpr const char* kReceptionName = "Pendaftaran Mandiri Portal Pasien";
constexpr const char* kReceptionType = "Non Rawat Inap";

// An account: a living patient (of any centre) whose portal is enabled.
const std::string kLiving = " AND " + patient::LivingPatient() + " AND portal_enabled = TRUE";
// What an account is read of.
const std::string kAccountColumns =
    db::Columns<patient::Patient>() + ", password_hash, failed_login_attempts, locked_until";

// Takes a Querier so that the insert joins the caller's transaction and is undone with it.
// IssuedRefresh has no user agent, hence the fixed empty text in that column.
Expected<void> InsertRefresh(const Context& ctx, const db::Querier& q, const Uuid& patient_id, const IssuedRefresh& r) {
  auto n = q.Exec(ctx,
                  "INSERT INTO patient_refresh_tokens (patient_id, token, expires_at, device_info, ip_address, "
                  "user_agent) VALUES ($1, $2, $3, $4, $5, '')",
                  patient_id, Digest(r.token), r.expires_at, r.device_info, r.ip_address);
  if (!n) return Fail(n.error().Wrap("failed to store refresh token"));
  return {};
}

// Works on the pool (RevokeAllTokens) or inside a transaction (ChangePassword, ResetPassword). A
// patient without open tokens is a success with no rows changed.
Expected<void> RevokeAll(const Context& ctx, const db::Querier& q, const Uuid& patient_id) {
  auto n =
      q.Exec(ctx, "UPDATE patient_refresh_tokens SET revoked_at = NOW() WHERE patient_id = $1 AND revoked_at IS NULL",
             patient_id);
  if (!n) return Fail(n.error().Wrap("failed to revoke refresh tokens"));
  return {};
}

}  // namespace

PortalRepository::PortalRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// The where text is pasted into the SQL, so it must be fixed text from this class, with $1 as the
// place of value. kLiving is appended with a leading AND, so a condition with a bare OR needs
// parentheses: in "a = $1 OR b = $1" the filter would bind to the second half only.
Expected<std::optional<Account>> PortalRepository::FindWhere(const Context& ctx, const std::string& where,
                                                             const std::string& value) const {
  // The id breaks ties between equal creation times, so repeated lookups pick the same account.
  auto rows = pool_->Query(
      ctx, "SELECT " + kAccountColumns + " FROM patients WHERE " + where + kLiving + " ORDER BY created_at, id LIMIT 1",
      value);
  if (!rows) return Fail(rows.error().Wrap("failed to find portal account"));
  return ReadAccount(*rows);
}

// Expects rows selected with kAccountColumns. A read error, no row (an empty optional) and an
// account are three separate outcomes, and callers must check them in that order.
Expected<std::optional<Account>> PortalRepository::ReadAccount(const db::Rows& rows) {
  auto found = Wrapped(db::ReadOne<patient::Patient>(rows), "failed to read portal account");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Account>();
  Account acc;
  acc.patient = std::move(**found);
  // Reached only when ReadOne found a patient, so there is a first row to index.
  const db::Row& row = rows[0];
  // The hash and the lock columns are not among the described patient columns; kAccountColumns
  // adds them and they are read here by name. A null hash stays an empty optional.
  acc.patient.password_hash = row.Get<std::optional<std::string>>("password_hash");
  acc.failed_login_attempts = row.Get<int32_t>("failed_login_attempts");
  acc.locked_until = row.Get<std::optional<Time>>("locked_until");
  return std::optional<Account>(std::move(acc));
}

Expected<std::optional<Account>> PortalRepository::FindByUsername(const Context& ctx,
                                                                  const std::string& username) const {
  return FindWhere(ctx, "username = $1", username);
}
Expected<std::optional<Account>> PortalRepository::FindByNIK(const Context& ctx, const std::string& nik) const {
  return FindWhere(ctx, "nik = $1", nik);
}
Expected<std::optional<Account>> PortalRepository::FindByPhone(const Context& ctx, const std::string& phone) const {
  // Both sides go through the same function, so the way a number is written does not matter: "+62
  // 812-3456" and "08123456" both compare as "08123456".
  return FindWhere(ctx, "portal_phone_key(phone) = portal_phone_key($1)", phone);
}
Expected<std::optional<Account>> PortalRepository::FindByID(const Context& ctx, const Uuid& id) const {
  // FindWhere binds its value as text, so the id is passed as a string and cast back to uuid in
  // the SQL.
  return FindWhere(ctx, "id = $1::uuid", id.String());
}

// Reads outside the registration's transaction, so a false answer may be outdated by the time
// CreateAccount runs; a unique violation there has the last word.
Expected<bool> PortalRepository::UsernameTaken(const Context& ctx, const std::string& username) const {
  auto found = pool_->SelectOne<bool>(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM patients WHERE lower(username) = lower($1) AND " + patient::LivingPatient() + ")",
      username);
  if (!found) return Fail(found.error().Wrap("failed to check username"));
  return found->value_or(false);
}

Expected<bool> PortalRepository::NIKTaken(const Context& ctx, const std::string& nik) const {
  // Filters by LivingPatient alone, not kLiving, so a patient whose portal is not enabled also
  // counts as holding the NIK.
  auto found = pool_->SelectOne<bool>(
      ctx, "SELECT EXISTS(SELECT 1 FROM patients WHERE nik = $1 AND " + patient::LivingPatient() + ")", nik);
  if (!found) return Fail(found.error().Wrap("failed to check NIK"));
  return found->value_or(false);
}

Expected<bool> PortalRepository::PortalPhoneTaken(const Context& ctx, const std::string& phone) const {
  // Uses kLiving, so the same phone on a patient without portal access does not block a
  // registration.
  auto found = pool_->SelectOne<bool>(
      ctx,
      std::string("SELECT EXISTS(SELECT 1 FROM patients WHERE portal_phone_key(phone) = portal_phone_key($1)") +
          kLiving + ")",
      phone);
  if (!found) return Fail(found.error().Wrap("failed to check phone"));
  return found->value_or(false);
}

Expected<void> PortalRepository::CreateAccount(const Context& ctx, const NewAccount& acc,
                                               const IssuedRefresh& refresh) const {
  return pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    // The reception centre comes with the first self-registered patient, so
    // that installations whose patients never register themselves do not
    // carry it; staff accounts of this centre see those patients.
    auto centre = tx.Exec(ctx,
                          "INSERT INTO puskesmas (id, code, name, type, is_active) VALUES ($1, $2, $3, $4, TRUE) "
                          "ON CONFLICT DO NOTHING",
                          acc.puskesmas_id, kReceptionCode, kReceptionName, kReceptionType);
    if (!centre) return Fail(centre.error().Wrap("failed to provide reception centre"));
    // The result has three layers: the Expected for a failed query, an optional for a missing row,
    // and an inner optional for a NULL from the function. The centre is inserted first because
    // this call and the patient row both use its id.
    auto mrn = tx.SelectOne<std::optional<std::string>>(ctx, "SELECT get_next_mrn($1)", acc.puskesmas_id);
    if (!mrn) return Fail(mrn.error().Wrap("failed to generate MRN"));
    // A missing row and a NULL number are both failures, which makes the triple dereference in the
    // insert below valid.
    if (!*mrn || !**mrn) return Fail("failed to generate MRN: no rows in result set");
    auto n = tx.Exec(ctx,
                     "INSERT INTO patients (id, puskesmas_id, medical_record_number, nik, full_name, birth_date, "
                     "phone, email, username, password_hash, portal_enabled, is_active) "
                     "VALUES ($1, $2, $3, $4, $5, $6::date, $7, $8, $9, $10, TRUE, TRUE)",
                     acc.id, acc.puskesmas_id, ***mrn, acc.nik, acc.full_name, acc.birth_date, acc.phone, acc.email,
                     acc.username, acc.password_hash);
    if (!n) return Fail(n.error().Wrap("failed to create account"));
    // Last, because the token row names the new patient. If it fails, the patient and a newly
    // added centre are rolled back too, so no account is left without its first token.
    return InsertRefresh(ctx, tx, acc.id, refresh);
  });
}

// The table name and kLiving, with its leading AND, point the shared attempt check at living
// portal accounts.
Expected<auth::Checked> PortalRepository::CheckAttempt(const Context& ctx, const Uuid& id,
                                                       const std::function<bool()>& check) const {
  return auth::CheckAttempt(*pool_, ctx, "patients", kLiving, id, check);
}

Expected<void> PortalRepository::SignIn(const Context& ctx, const Uuid& id, const Sign& sign) const {
  // Built once, on the first call. FOR SHARE lets several sign-ins of one account run side by side
  // but holds off updates of the row until the transaction ends.
  static const std::string sql = "SELECT " + kAccountColumns + " FROM patients WHERE id = $1" + kLiving + " FOR SHARE";
  return pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    auto rows = tx.Query(ctx, sql, id);
    if (!rows) return Fail(rows.error().Wrap("failed to read portal account"));
    auto now = ReadAccount(*rows);
    if (!now) return std::unexpected(now.error());
    // Called even when the account is gone, so sign must handle an empty optional. It runs with
    // the row lock held: it should be quick, and it must not update this patient over another
    // connection, which would wait for this very transaction.
    auto refresh = sign(*now);
    if (!refresh) return std::unexpected(refresh.error());
    // No token from sign is a normal outcome: the transaction ends well and nothing is stored.
    if (!*refresh) return {};
    return InsertRefresh(ctx, tx, id, **refresh);
  });
}

Expected<bool> PortalRepository::ExchangeRefreshToken(const Context& ctx, const Uuid& patient_id,
                                                      const std::string& presented, const IssuedRefresh& next) const {
  bool used = false;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    used = false;
    // The lock is taken before the token is touched. ChangePassword and ResetPassword need a
    // stronger lock on this row, so their revocation either comes first or waits and then also
    // catches the token stored here.
    auto living = tx.SelectOne<Uuid>(ctx, "SELECT id FROM patients WHERE id = $1" + kLiving + " FOR SHARE", patient_id);
    if (!living) return Fail(living.error().Wrap("failed to lock patient"));
    if (!*living) return {};
    // The revocation is the check: one statement, so of concurrent uses of
    // one token only the first finds it usable.
    auto n = tx.Exec(ctx,
                     "UPDATE patient_refresh_tokens SET revoked_at = NOW() WHERE token = $1 AND patient_id = $2 "
                     "AND revoked_at IS NULL AND expires_at > NOW()",
                     Digest(presented), patient_id);
    if (!n) return Fail(n.error().Wrap("failed to use refresh token"));
    // Unknown, foreign, revoked and expired tokens all end here as zero rows, so the caller gets
    // one false for all of them.
    if (*n == 0) return {};
    used = true;
    // In the same transaction as the revocation: if the new token cannot be stored, the old one
    // becomes usable again, and the error is returned instead of the flag set above.
    return InsertRefresh(ctx, tx, patient_id, next);
  });
  if (!done) return std::unexpected(done.error());
  return used;
}

Expected<void> PortalRepository::RevokeAllTokens(const Context& ctx, const Uuid& patient_id) const {
  return RevokeAll(ctx, *pool_, patient_id);
}

Expected<std::optional<bool>> PortalRepository::ChangePassword(const Context& ctx, const Uuid& patient_id,
                                                               const std::string& checked_hash,
                                                               const std::string& password_hash) const {
  // Empty means no living account, false means the hash has changed since it was checked, true
  // means the password was replaced.
  std::optional<bool> out;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    out.reset();
    // FOR NO KEY UPDATE conflicts with the FOR SHARE of SignIn and ExchangeRefreshToken, so
    // neither can store a token between this read and the revocation. It does not block the
    // key-share locks that foreign key checks take.
    auto stored = tx.QueryRow(
        ctx, std::string("SELECT password_hash FROM patients WHERE id = $1") + kLiving + " FOR NO KEY UPDATE",
        patient_id);
    if (!stored) return Fail(stored.error().Wrap("failed to read password"));
    if (!*stored) return {};
    // Compared as optionals, so an account whose stored hash is NULL gives false rather than a
    // match.
    out = (*stored)->Get<std::optional<std::string>>(0) == std::optional<std::string>(checked_hash);
    if (!*out) return {};
    // Needs no kLiving: the row was found living above and has been locked since.
    auto n = tx.Exec(ctx, "UPDATE patients SET password_hash = $1, updated_at = NOW() WHERE id = $2", password_hash,
                     patient_id);
    if (!n) return Fail(n.error().Wrap("failed to update password"));
    return RevokeAll(ctx, tx, patient_id);
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Expected<bool> PortalRepository::IssuePasswordReset(const Context& ctx, const Uuid& patient_id, const std::string& code,
                                                    const Time& expires_at, std::chrono::seconds interval,
                                                    int64_t keep) const {
  bool issued = false;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    issued = false;
    // The patient's row lock orders the requests of one account, so that of
    // concurrent ones only the first finds no recent code.
    auto locked =
        tx.SelectOne<Uuid>(ctx, "SELECT id FROM patients WHERE id = $1" + kLiving + " FOR NO KEY UPDATE", patient_id);
    if (!locked) return Fail(locked.error().Wrap("failed to lock patient"));
    if (!*locked) return {};
    // With an interval of 60 seconds, an unused code from 45 seconds ago refuses the request and
    // one from 75 seconds ago does not. Used codes do not count, so a completed reset does not
    // delay the next request.
    auto recent = tx.SelectOne<bool>(ctx,
                                     "SELECT EXISTS(SELECT 1 FROM patient_password_resets WHERE patient_id = $1 "
                                     "AND used_at IS NULL AND created_at > NOW() - make_interval(secs => $2))",
                                     patient_id, static_cast<int64_t>(interval.count()));
    if (!recent) return Fail(recent.error().Wrap("failed to read reset codes"));
    if (recent->value_or(false)) return {};
    // Stored before the clean-up so that it counts among the newest: with keep at 3 and three
    // older unused codes, the oldest one goes. keep must be at least 1, or the delete would take
    // the new code as well.
    auto n = tx.Exec(ctx, "INSERT INTO patient_password_resets (patient_id, token, expires_at) VALUES ($1, $2, $3)",
                     patient_id, Digest(code), expires_at);
    if (!n) return Fail(n.error().Wrap("failed to store reset code"));
    // Of the codes not used, only the newest stay.
    auto old = tx.Exec(ctx,
                       "DELETE FROM patient_password_resets WHERE patient_id = $1 AND used_at IS NULL AND id NOT IN "
                       "(SELECT id FROM patient_password_resets WHERE patient_id = $1 AND used_at IS NULL "
                       "ORDER BY created_at DESC, id LIMIT $2)",
                       patient_id, keep);
    if (!old) return Fail(old.error().Wrap("failed to drop old reset codes"));
    issued = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return issued;
}

// With the row gone, the interval check in IssuePasswordReset no longer sees the code, so the
// patient need not wait because of a mail that never left. A used code stays, and finding no row
// is a success. Older codes dropped when this one was issued do not come back.
Expected<void> PortalRepository::WithdrawPasswordReset(const Context& ctx, const std::string& code) const {
  auto n = pool_->Exec(ctx, "DELETE FROM patient_password_resets WHERE token = $1 AND used_at IS NULL", Digest(code));
  if (!n) return Fail(n.error().Wrap("failed to withdraw reset code"));
  return {};
}

Expected<std::optional<Uuid>> PortalRepository::ResetPassword(const Context& ctx, const std::string& code,
                                                              const std::string& password_hash,
                                                              const EndSessions& end_sessions) const {
  std::optional<Uuid> patient;
  auto done = pool_->InTx(ctx, [&](db::Tx& tx) -> Expected<void> {
    patient.reset();
    // Using the code up is the check, so a code works once also under
    // concurrent resets.
    auto row = tx.SelectOne<Uuid>(ctx,
                                  "UPDATE patient_password_resets SET used_at = NOW() "
                                  "WHERE token = $1 AND used_at IS NULL AND expires_at > NOW() RETURNING patient_id",
                                  Digest(code));
    if (!row) return Fail(row.error().Wrap("failed to use reset code"));
    if (!*row) return {};
    // A code outlives neither its account's deletion nor its portal's
    // closing: it is used up then, and changes nothing.
    auto n = tx.Exec(ctx, "UPDATE patients SET password_hash = $1, updated_at = NOW() WHERE id = $2" + kLiving,
                     password_hash, **row);
    if (!n) return Fail(n.error().Wrap("failed to update password"));
    // Returns success and not an error, because an error would roll back used_at and leave the
    // code usable. The patient stays empty, so the caller sees the same result as for an unknown
    // code.
    if (*n == 0) return {};
    if (auto revoked = RevokeAll(ctx, tx, **row); !revoked) return revoked;
    // The patient's other codes go with it.
    auto others = tx.Exec(ctx, "DELETE FROM patient_password_resets WHERE patient_id = $1 AND used_at IS NULL", **row);
    if (!others) return Fail(others.error().Wrap("failed to drop reset codes"));
    // The default argument is an empty function, and calling that would throw. The step runs after
    // the writes so that its failure undoes them all; like sign in SignIn, it must not update this
    // patient over another connection.
    if (end_sessions) {
      if (auto ended = end_sessions(**row); !ended) return ended;
    }
    // Set only after every step has succeeded, so a patient in the result means that the password
    // was changed and the tokens revoked.
    patient = **row;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return patient;
}

Expected<void> PortalRepository::UpdateProfile(const Context& ctx, const Uuid& patient_id,
                                               const UpdateProfileRequest& req) const {
  db::Args args;
  // Starting with updated_at keeps the statement valid when no key was sent, and lets each further
  // column simply add a comma. With phone and rt sent it becomes: SET updated_at = NOW(), phone =
  // $1, rt = $2 WHERE id = $3.
  std::string sql = "UPDATE patients SET updated_at = NOW()";
  // Column names come from this fixed list, values only as parameters.
  auto set = [&](const char* column, const std::optional<std::string>& v) {
    // Tests whether a value is held, not whether the text is non-empty, so empty text is written.
    if (v) sql += std::string(", ") + column + " = " + args.Add(*v);
  };
  set("full_name", req.full_name);
  set("phone", req.phone);
  set("email", req.email);
  set("address", req.address);
  set("rt", req.rt);
  set("rw", req.rw);
  // The id takes the next free parameter number, whatever number of columns came before it.
  sql += " WHERE id = " + args.Add(patient_id) + kLiving;
  auto n = pool_->Exec(ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to update profile"));
  return {};
}

// A single insert on the pool, outside any transaction of the action it records: a failure here
// does not undo that action, and the caller decides what to do with the error.
Expected<void> PortalRepository::LogActivity(const Context& ctx, const Uuid& patient_id, const Activity& a) const {
  auto n = pool_->Exec(ctx,
                       "INSERT INTO patient_portal_logs (patient_id, action, resource_type, resource_id, ip_address, "
                       "user_agent) VALUES ($1, $2, $3, $4, $5, $6)",
                       patient_id, a.action, a.resource_type, a.resource_id, a.client.ip_address, a.client.user_agent);
  if (!n) return Fail(n.error().Wrap("failed to log activity"));
  return {};
}

// Entries with the same time are ordered by id, so the cut at limit falls in the same place on
// each call. A patient without entries gets an empty list, not an error.
Expected<std::vector<PortalLog>> PortalRepository::GetActivities(const Context& ctx, const Uuid& patient_id,
                                                                 int64_t limit) const {
  auto rows = pool_->Select<PortalLog>(ctx,
                                       "SELECT id, patient_id, action, resource_type, resource_id, ip_address, "
                                       "user_agent, created_at FROM patient_portal_logs WHERE patient_id = $1 "
                                       "ORDER BY created_at DESC, id DESC LIMIT $2",
                                       patient_id, limit);
  if (!rows) return Fail(rows.error().Wrap("failed to get activities"));
  return std::move(*rows);
}

}  // namespace area::portal
