#include "area/portal/service.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "area/auth/face.hpp"
#include "area/emr/face.hpp"
#include "area/laboratory/face.hpp"
#include "area/user/face.hpp"
#include "area/visit/face.hpp"
#include "frame/middleware/auth.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/mail/sender.hpp"
#include "platform/records.hpp"

namespace area::portal {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::Fail;
using platform::Internal;
using platform::Time;
using platform::Uuid;

namespace {

constexpr int64_t kVisitListCap = 50;
constexpr int64_t kDashboardCap = 5;
constexpr int64_t kActivityCap = 50;
constexpr std::chrono::hours kResetCodeLife{1};
constexpr size_t kResetCodeLength = 32;
// Reset mails: one an account this often, and its newest codes live.
constexpr std::chrono::seconds kResetMailInterval{60};
constexpr int64_t kLiveResetCodes = 3;

const std::shared_ptr<const platform::AppError> ErrUsernameTaken =
    platform::NewConflictError("username already exists");
const std::shared_ptr<const platform::AppError> ErrNIKTaken = platform::NewConflictError("NIK already registered");
const std::shared_ptr<const platform::AppError> ErrPhoneTaken = platform::NewConflictError("phone already registered");

::auth::JWTConfig ManagerConfig(const config::JWTConfig& c) {
  return ::auth::JWTConfig{c.SecretKey, c.AccessTokenExpiry, c.RefreshTokenExpiry, middleware::kPatientPortalIssuer};
}

// The conflict a unique index of patients reports, or null for another failure.
std::shared_ptr<const platform::AppError> ConflictOf(const platform::Error& err) {
  if (!platform::db::IsUniqueViolation(err)) return nullptr;
  const std::string c = platform::db::Constraint(err);
  if (c == "uq_patients_username_ci") return ErrUsernameTaken;
  if (c == "uq_patients_portal_nik" || c == "uq_patients_puskesmas_nik") return ErrNIKTaken;
  if (c == "uq_patients_portal_phone_key") return ErrPhoneTaken;
  return nullptr;
}

std::string FormatValue(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

PatientProfile ToPatientProfile(const patient::Patient& p) {
  PatientProfile out;
  platform::CopyMembers(out, p);
  if (p.birth_date.value) out.age = p.Age();
  return out;
}

std::string DescribeActivity(const std::string& action) {
  if (action == "login") return "Melakukan login ke portal";
  if (action == "register") return "Melakukan pendaftaran akun";
  if (action == "view_visit") return "Melihat detail kunjungan";
  if (action == "update_profile") return "Memperbarui profil akun";
  if (action == "change_password") return "Mengubah kata sandi akun";
  if (action == "view_lab_result") return "Melihat hasil laboratorium";
  return "Melakukan aksi: " + action;
}

PortalService::PortalService(PortalDeps deps, const config::JWTConfig& jwt)
    : d_(std::move(deps)),
      jwt_(::auth::NewJWTManager(ManagerConfig(jwt))),
      sessions_(d_.redis, jwt.RefreshTokenExpiry) {}

// ---------------------------------------------------------------- tokens and log

Expected<std::shared_ptr<::auth::TokenPair>> PortalService::Pair(const patient::Patient& patient) const {
  platform::List<std::string> roles = platform::List<std::string>::Empty();
  roles.push_back("patient");
  platform::List<std::string> perms = platform::List<std::string>::Empty();
  perms.push_back("patient_portal:read");
  perms.push_back("patient_portal:write");
  return jwt_.GenerateTokenPair(patient.id.String(), patient.puskesmas_id.String(), patient.username.value.value_or(""),
                                "", roles, perms);
}

PatientAuthResponse PortalService::Answer(const ::auth::TokenPair& pair, const patient::Patient& patient) const {
  PatientAuthResponse out;
  out.access_token = pair.access_token;
  out.refresh_token = pair.refresh_token;
  out.expires_in = std::chrono::duration_cast<std::chrono::seconds>(jwt_.Config().AccessTokenExpiry).count();
  out.patient = ToPatientProfile(patient);
  return out;
}

void PortalService::Log(const Context& ctx, const Uuid& patient_id, const std::string& action,
                        const std::string& resource_type, const Uuid& resource_id, const Client& client) const {
  // The log never fails the request it records.
  if (auto logged = d_.repo->LogActivity(ctx, patient_id, Activity{action, resource_type, resource_id, client});
      !logged)
    log::Error().Err(logged.error()).Str("action", action).Msg("Failed to log portal activity");
}

Expected<std::optional<Account>> PortalService::FindByIdentifier(const Context& ctx,
                                                                 const std::string& identifier) const {
  auto by_username = d_.repo->FindByUsername(ctx, identifier);
  if (!by_username || *by_username) return by_username;
  auto by_nik = d_.repo->FindByNIK(ctx, identifier);
  if (!by_nik || *by_nik) return by_nik;
  return d_.repo->FindByPhone(ctx, identifier);
}

// ---------------------------------------------------------------- account flows

Expected<PatientAuthResponse> PortalService::Register(const Context& ctx, const RegisterRequest& req,
                                                      const Client& client) const {
  auto username = d_.repo->UsernameTaken(ctx, req.username);
  if (!username) return Internal(username.error(), "Failed to check username");
  if (*username) return Fail(ErrUsernameTaken);
  auto nik = d_.repo->NIKTaken(ctx, req.nik);
  if (!nik) return Internal(nik.error(), "Failed to check NIK");
  if (*nik) return Fail(ErrNIKTaken);
  auto phone = d_.repo->PortalPhoneTaken(ctx, req.phone);
  if (!phone) return Internal(phone.error(), "Failed to check phone");
  if (*phone) return Fail(ErrPhoneTaken);

  auto hash = ::auth::HashPassword(req.password);
  if (!hash) return Internal(hash.error(), "Failed to hash password");

  NewAccount acc{Uuid::New(),
                 *Uuid::Parse(kReceptionCentre),
                 req.nik,
                 req.full_name,
                 req.birth_date.text,
                 req.phone,
                 req.email,
                 req.username,
                 *hash};
  patient::Patient shell;
  shell.id = acc.id;
  shell.puskesmas_id = acc.puskesmas_id;
  shell.username.value = acc.username;
  auto pair = Pair(shell);
  if (!pair) return Internal(pair.error(), "Failed to generate tokens");

  IssuedRefresh refresh{(*pair)->refresh_token, (*pair)->refresh_token_expires_at, client.user_agent,
                        client.ip_address};
  if (auto created = d_.repo->CreateAccount(ctx, acc, refresh); !created) {
    // The checks above ran apart from the insert: a registration running at
    // the same time may have taken the name, NIK or phone since.
    if (auto conflict = ConflictOf(created.error())) return Fail(conflict);
    return Internal(created.error(), "Failed to create account");
  }

  auto found = platform::ReadBack(d_.repo->FindByID(ctx, acc.id));
  if (!found) return Internal(found.error(), "Failed to read account");
  Log(ctx, acc.id, "register", "patient", acc.id, client);
  return Answer(**pair, found->patient);
}

Expected<PatientAuthResponse> PortalService::Login(const Context& ctx, const LoginRequest& req,
                                                   const Client& client) const {
  auto found = FindByIdentifier(ctx, req.identifier);
  if (!found) return Internal(found.error(), "Failed to find portal account");
  if (!*found) {
    // As long as a wrong password takes: the answer time must not tell
    // whether the account exists.
    ::auth::VerifyDummyPassword(req.password);
    return Fail(platform::ErrInvalidCredentials);
  }
  const Account& acc = **found;
  const patient::Patient& patient = acc.patient;

  if (acc.IsLocked()) {
    ::auth::VerifyDummyPassword(req.password);
    return Fail(auth::ErrAccountLocked());
  }
  // One attempt of the account's checks: it waits while the account's
  // checks in flight and failures leave no room, and is refused only while
  // the account is locked (see CheckAttempt in area/auth/face.hpp).
  auto checked = d_.repo->CheckAttempt(ctx, patient.id, [&] {
    if (!patient.password_hash || patient.password_hash->empty()) {
      ::auth::VerifyDummyPassword(req.password);
      return false;
    }
    auto verified = ::auth::VerifyPassword(req.password, *patient.password_hash);
    return verified && *verified;
  });
  if (!checked) return Internal(checked.error(), "Failed to count login attempt");
  switch (*checked) {
    case auth::Checked::kLocked:
      ::auth::VerifyDummyPassword(req.password);
      return Fail(auth::ErrAccountLocked());
    case auth::Checked::kEnded:
      // Answered already (the time limit) or for nobody: nothing checked.
      return Internal(platform::Error(ctx.Err()), "Login ended before its password check");
    case auth::Checked::kWrong:
      return Fail(platform::ErrInvalidCredentials);
    case auth::Checked::kLocks:
      return Fail(auth::ErrTooManyAttempts());
    case auth::Checked::kRight:
      break;
  }

  const std::string account = patient.id.String();
  // What the account was found to be under its lock.
  enum class Found { kSigned, kGone, kLocked, kChanged, kEarly };
  for (int round = 0;; ++round) {
    // Holds no turn of the hashing lane from here on.
    sessions_.AwaitCutoff(ctx, account);
    Found found = Found::kGone;
    std::shared_ptr<::auth::TokenPair> pair;
    // The account is read again under its row's lock, held until the tokens
    // are signed and the refresh token stored: a reset stores its cut and
    // revokes the refresh tokens under its own lock of the row, so tokens
    // signed here are either ended by it or signed after it for what it
    // stored. Not cut by the request's end, like the reservation: the token
    // is stored even when the request ends meanwhile (no one holds it then,
    // and it expires).
    auto signed_in = d_.repo->SignIn(
        *auth::AttemptContext{}, patient.id,
        [&](const std::optional<Account>& now) -> Expected<std::optional<IssuedRefresh>> {
          auto is = [&](Found f) {
            found = f;
            return Expected<std::optional<IssuedRefresh>>();
          };
          if (!now) return is(Found::kGone);
          if (now->IsLocked()) return is(Found::kLocked);
          // The password checked is no longer the account's.
          if (now->patient.password_hash != patient.password_hash) return is(Found::kChanged);
          // A cut stored in this second would refuse tokens signed now: the
          // second is waited out and the login tries again (once).
          if (round == 0 && !sessions_.SignsPast(ctx, account)) return is(Found::kEarly);
          auto signed_pair = Pair(now->patient);
          if (!signed_pair) return Internal(signed_pair.error(), "Failed to generate tokens");
          pair = std::move(*signed_pair);
          found = Found::kSigned;
          return std::optional<IssuedRefresh>(
              IssuedRefresh{pair->refresh_token, pair->refresh_token_expires_at, client.user_agent, client.ip_address});
        });
    if (!signed_in) {
      if (signed_in.error().App()) return std::unexpected(signed_in.error());
      return Internal(signed_in.error(), "Failed to record login");
    }
    switch (found) {
      case Found::kGone:
      case Found::kChanged:
        return Fail(platform::ErrInvalidCredentials);
      case Found::kLocked:
        return Fail(auth::ErrAccountLocked());
      case Found::kEarly:
        continue;
      case Found::kSigned:
        Log(ctx, patient.id, "login", "patient", patient.id, client);
        // The profile as read before this login: last_login_at is the
        // previous one.
        return Answer(*pair, patient);
    }
  }
}

Expected<PatientAuthResponse> PortalService::RefreshToken(const Context& ctx, const std::string& refresh_token) const {
  // Only refresh tokens of the portal's issuer: a staff token names a user,
  // not a patient. The stored row decides the rest.
  auto claims = jwt_.ValidateRefreshToken(refresh_token);
  if (!claims || (*claims)->iss != middleware::kPatientPortalIssuer) return Fail(platform::ErrTokenInvalid);
  auto patient_id = Uuid::Parse((*claims)->user_id);
  if (!patient_id) return Fail(platform::ErrTokenInvalid);

  auto found = d_.repo->FindByID(ctx, *patient_id);
  if (!found) return Internal(found.error(), "Failed to read account");
  if (!*found) return Fail(platform::ErrTokenInvalid);
  const patient::Patient& patient = (*found)->patient;

  // The exchange holds the account's row lock: a reset's revocation of the
  // refresh tokens comes before it (the token is used up then) or after it
  // (and takes the new one too).
  auto pair = Pair(patient);
  if (!pair) return Internal(pair.error(), "Failed to generate tokens");
  auto used = d_.repo->ExchangeRefreshToken(ctx, patient.id, refresh_token,
                                            IssuedRefresh{(*pair)->refresh_token, (*pair)->refresh_token_expires_at});
  if (!used) return Internal(used.error(), "Failed to refresh token");
  if (!*used) return Fail(platform::ErrTokenInvalid);
  return Answer(**pair, patient);
}

Expected<void> PortalService::Logout(const Patient& p, const std::string& access_token) const {
  if (!access_token.empty()) {
    auto left = jwt_.GetTokenExpiry(access_token);
    if (left && *left > std::chrono::nanoseconds::zero()) {
      // Rounded up: a lifetime of zero would keep the key for ever.
      auto life = std::chrono::ceil<std::chrono::milliseconds>(*left);
      if (auto listed = sessions_.Revoke(p.ctx, access_token, life, session::kLogoutNotStored); !listed)
        return session::Refused(listed.error());
    }
  }
  if (auto revoked = d_.repo->RevokeAllTokens(p.ctx, p.patient_id); !revoked)
    return Internal(revoked.error(), "Failed to revoke refresh tokens");
  Log(p.ctx, p.patient_id, "logout", "patient", p.patient_id, Client{});
  return {};
}

Expected<void> PortalService::ForgotPassword(const Context& ctx, const std::string& identifier,
                                             const Client& client) const {
  auto found = FindByIdentifier(ctx, identifier);
  if (!found) return Internal(found.error(), "Failed to find portal account");
  // The same answer whether or not an account was found or a mail sent.
  if (!*found) return {};
  const patient::Patient& patient = (*found)->patient;
  const std::string address = patient.email.value.value_or("");
  if (address.empty()) return {};

  auto code = ::auth::GenerateRandomCode(kResetCodeLength);
  if (!code) return Internal(code.error(), "Failed to generate reset code");
  // One code and one mail an interval per account; a request within it
  // answers the same and sends nothing.
  auto issued = d_.repo->IssuePasswordReset(ctx, patient.id, *code, Time::NowUTC().Add(kResetCodeLife),
                                            kResetMailInterval, kLiveResetCodes);
  if (!issued) return Internal(issued.error(), "Failed to store reset code");
  if (*issued && d_.email && d_.email->IsEnabled()) {
    // Sent after the answer: an account must not answer later than none.
    auto on_failure = [id = patient.id.String()](const platform::Error& err) {
      log::Error().Err(err).Str("patient_id", id).Msg("Failed to send password reset email");
    };
    // A mail the queue did not take was told to on_failure; its code goes,
    // so that the account's next request sends one.
    if (!d_.email->SendPasswordResetLater(address, *code, on_failure)) {
      if (auto back = d_.repo->WithdrawPasswordReset(ctx, *code); !back)
        log::Error().Err(back.error()).Str("patient_id", patient.id.String()).Msg("Failed to withdraw reset code");
    }
  }
  Log(ctx, patient.id, "forgot_password", "patient", patient.id, client);
  return {};
}

Expected<void> PortalService::ResetPassword(const Context& ctx, const ResetPasswordRequest& req,
                                            const Client& client) const {
  auto hash = ::auth::HashPassword(req.new_password);
  if (!hash) return Internal(hash.error(), "Failed to hash password");
  // The refresh tokens go with the reset; the access tokens issued before
  // it are refused from then on too, by a cut stored before it commits.
  auto patient = d_.repo->ResetPassword(
      ctx, req.token, *hash, [&](const Uuid& id) { return sessions_.End(ctx, {id.String()}, session::Cut::kAll); });
  if (!patient && session::IsNotStored(patient.error())) return session::Refused(patient.error());
  if (!patient) return Internal(patient.error(), "Failed to reset password");
  if (!*patient) return Fail(platform::ErrTokenInvalid);
  Log(ctx, **patient, "reset_password", "patient", **patient, client);
  return {};
}

Expected<void> PortalService::ChangePassword(const Patient& p, const ChangePasswordRequest& req,
                                             const Client& client) const {
  auto found = d_.repo->FindByID(p.ctx, p.patient_id);
  if (!found) return Internal(found.error(), "Failed to read account");
  if (!*found) return Fail(platform::ErrNotFound);
  const auto& hash_now = (*found)->patient.password_hash;
  auto match = hash_now ? ::auth::VerifyPassword(req.current_password, *hash_now) : Expected<bool>(false);
  if (!match || !*match) return Fail(platform::ErrInvalidCredentials);

  auto hash = ::auth::HashPassword(req.new_password);
  if (!hash) return Internal(hash.error(), "Failed to hash password");
  // A change that committed in between makes the current password the one
  // it set: this request's is no longer right.
  auto changed = d_.repo->ChangePassword(p.ctx, p.patient_id, *hash_now, *hash);
  if (!changed) return Internal(changed.error(), "Failed to change password");
  if (!*changed) return Fail(platform::ErrNotFound);
  if (!**changed) return Fail(platform::ErrInvalidCredentials);
  Log(p.ctx, p.patient_id, "change_password", "patient", p.patient_id, client);
  return {};
}

// ---------------------------------------------------------------- views

Expected<PatientProfile> PortalService::GetProfile(const Patient& p) const {
  auto found = d_.repo->FindByID(p.ctx, p.patient_id);
  if (!found) return Internal(found.error(), "Failed to read account");
  if (!*found) return Fail(platform::ErrNotFound);
  return ToPatientProfile((*found)->patient);
}

Expected<PatientProfile> PortalService::UpdateProfile(const Patient& p, const UpdateProfileRequest& req,
                                                      const Client& client) const {
  if (req.full_name || req.phone || req.email || req.address || req.rt || req.rw) {
    if (auto updated = d_.repo->UpdateProfile(p.ctx, p.patient_id, req); !updated) {
      if (auto conflict = ConflictOf(updated.error())) return Fail(conflict);
      return Internal(updated.error(), "Failed to update profile");
    }
    Log(p.ctx, p.patient_id, "update_profile", "patient", p.patient_id, client);
  }
  return GetProfile(p);
}

PatientVisitResponse PortalService::MapVisit(const platform::Scope& s, const visit::Visit& v, bool details) const {
  PatientVisitResponse out;
  platform::CopyMembers(out, v);  // the visit's own fields and its clinic (the reads load no doctor)
  // The secondary reads leave their piece out when they fail.
  if (v.doctor_id.value) {
    auto doctor = d_.users->Find(s, *v.doctor_id.value);
    if (doctor && *doctor) out.doctor = DoctorInfo{(*doctor)->id, (*doctor)->full_name};
  }
  if (!details) return out;

  auto record = d_.emr->FindMedicalRecordByVisitID(s, v.id);
  if (!record || !*record) return out;
  const emr::MedicalRecord& mr = **record;
  PatientMedicalRecordInfo info;
  platform::CopyMembers(info, mr);  // the record's own fields; what hangs on it follows
  if (auto vitals = d_.emr->GetVitalSignsByVisitID(s, v.id); vitals && !vitals->empty()) {
    VitalSignsInfo vs;
    platform::CopyMembers(vs, vitals->front());
    info.vital_signs = std::move(vs);
  }
  if (auto diagnoses = d_.emr->GetDiagnosesByMedicalRecordID(s, mr.id); diagnoses) {
    for (const auto& d : *diagnoses) info.diagnoses.value.push_back(platform::Copied<DiagnosisInfo>(d));
  }
  if (auto prescriptions = d_.emr->GetPrescriptionsByVisitID(s, v.id); prescriptions) {
    for (const auto& pw : *prescriptions) {
      PrescriptionInfo pi;
      platform::CopyMembers(pi, pw.prescription);
      for (const auto& item : pw.items) {
        PrescriptionItemInfo ii;
        platform::CopyMembers(ii, item);
        pi.items.value.push_back(std::move(ii));
      }
      info.prescriptions.value.push_back(std::move(pi));
    }
  }
  if (auto orders = d_.lab->ListLabOrdersByVisit(s, v.id); orders) {
    for (const auto& o : *orders)
      info.lab_orders.value.push_back(
          LabOrderInfo{o.id, o.order_number, o.order_date, o.status, static_cast<int64_t>(o.lab_order_items.size())});
  }
  out.medical_record = std::move(info);
  return out;
}

Expected<std::vector<PatientVisitResponse>> PortalService::GetVisits(const Patient& p,
                                                                     const VisitListParams& params) const {
  visit::ListFilter f;
  f.patient_id = p.patient_id;
  f.sort_by = params.sort_by.empty() ? "visit_date" : params.sort_by;
  f.sort_order = params.sort_order.empty() ? "desc" : params.sort_order;
  f.date_from = platform::Date::Parse(params.date_from);
  f.date_to = platform::Date::Parse(params.date_to);
  if (auto poli = Uuid::Parse(params.poli_id)) f.poli_id = *poli;
  f.status = params.status;
  const platform::Scope s = p.Scope();
  auto rows = d_.visits->ListVisits(s, f, kVisitListCap, 0);
  if (!rows) return Internal(rows.error(), "Failed to list visits");
  std::vector<PatientVisitResponse> out;
  out.reserve(rows->first.size());
  for (const auto& v : rows->first) out.push_back(MapVisit(s, v, false));
  return out;
}

Expected<PatientDashboardResponse> PortalService::GetDashboard(const Patient& p) const {
  auto profile = GetProfile(p);
  if (!profile) return std::unexpected(profile.error());
  const platform::Scope s = p.Scope();
  PatientDashboardResponse out;
  out.patient = std::move(*profile);

  // Visits are days: one of today is still upcoming.
  visit::ListFilter upcoming;
  upcoming.patient_id = p.patient_id;
  upcoming.date_from = platform::Date::Today();
  upcoming.sort_by = "visit_date";
  upcoming.sort_order = "asc";
  auto next = d_.visits->ListVisits(s, upcoming, kDashboardCap, 0);
  if (!next) return Internal(next.error(), "Failed to list upcoming visits");

  visit::ListFilter recent;
  recent.patient_id = p.patient_id;
  recent.status = visit::VisitStatusCompleted;
  recent.sort_by = "visit_date";
  recent.sort_order = "desc";
  auto last = d_.visits->ListVisits(s, recent, kDashboardCap, 0);
  if (!last) return Internal(last.error(), "Failed to list recent visits");

  // Every visit of the patient, past and future.
  visit::ListFilter all;
  all.patient_id = p.patient_id;
  auto total = d_.visits->ListVisits(s, all, 0, 0);
  if (!total) return Internal(total.error(), "Failed to count visits");

  for (const auto& v : next->first) out.upcoming_visits.push_back(MapVisit(s, v, false));
  for (const auto& v : last->first) out.recent_visits.push_back(MapVisit(s, v, false));
  out.total_visits = total->second;
  return out;
}

Expected<PatientVisitResponse> PortalService::GetVisitDetail(const Patient& p, const Uuid& id,
                                                             const Client& client) const {
  const platform::Scope s = p.Scope();
  auto found = d_.visits->FindVisit(s, id);
  if (!found) return Internal(found.error(), "Failed to get visit");
  if (!*found) return Fail(platform::ErrNotFound);
  if ((*found)->patient_id != p.patient_id) return Fail(platform::ErrForbidden);
  Log(p.ctx, p.patient_id, "view_visit", "visit", id, client);
  return MapVisit(s, **found, true);
}

Expected<PatientLabResultResponse> PortalService::GetLabResult(const Patient& p, const Uuid& id,
                                                               const Client& client) const {
  const platform::Scope s = p.Scope();
  auto order = d_.lab->FindLabOrder(s, id);
  if (!order) return Internal(order.error(), "Failed to get lab order");
  if (!*order) return Fail(platform::ErrNotFound);
  auto visit = d_.visits->FindVisit(s, (*order)->visit_id);
  if (!visit) return Internal(visit.error(), "Failed to get visit");
  if (!*visit) return Fail(platform::ErrNotFound);
  if ((*visit)->patient_id != p.patient_id) return Fail(platform::ErrForbidden);

  const laboratory::LabOrder& o = **order;
  PatientLabResultResponse out;
  platform::CopyMembers(out, o);  // the order's own fields
  if ((*visit)->poli.value) out.poli_name = (*visit)->poli.value->name;
  if ((*visit)->doctor_id.value) {
    auto doctor = d_.users->Find(s, *(*visit)->doctor_id.value);
    if (doctor && *doctor) out.doctor_name = (*doctor)->full_name;
  }
  for (const auto& item : o.lab_order_items) {
    if (!item.lab_result.value) continue;
    const laboratory::LabResult& r = *item.lab_result.value;
    LabResultItem li;
    if (item.lab_test.value) {
      li.test_name = item.lab_test.value->name;
      li.result_unit = item.lab_test.value->unit.value.value_or("");
    }
    li.reference_line = r.reference_range.value.value_or("");
    li.status = r.status;
    // Values reach the patient only once they are verified.
    if (r.status == "verified") {
      if (r.result_value_numeric.value) {
        li.result_value = FormatValue(*r.result_value_numeric.value);
      } else if (r.result_value_text.value) {
        li.result_value = *r.result_value_text.value;
      } else if (r.result_value_option.value) {
        li.result_value = *r.result_value_option.value;
      }
      const std::string flag = r.abnormal_flag.value.value_or("");
      li.is_abnormal = !flag.empty() && flag != "N";
      li.note = r.notes;
      if (!out.validated_at.value) {
        out.validated_at = r.verified_at;
        if (r.verified_by.value) {
          auto verifier = d_.users->Find(s, *r.verified_by.value);
          if (verifier && *verifier) out.validated_by = (*verifier)->full_name;
        }
      }
    }
    out.results.value.push_back(std::move(li));
  }
  Log(p.ctx, p.patient_id, "view_lab_result", "lab_order", id, client);
  return out;
}

Expected<std::vector<PatientActivityResponse>> PortalService::GetActivities(const Patient& p) const {
  auto rows = d_.repo->GetActivities(p.ctx, p.patient_id, kActivityCap);
  if (!rows) return Internal(rows.error(), "Failed to get activities");
  std::vector<PatientActivityResponse> out;
  out.reserve(rows->size());
  for (const auto& e : *rows) {
    auto a = platform::Copied<PatientActivityResponse>(e);  // an entry without a resource type has ""
    a.description = DescribeActivity(e.action);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace area::portal
