#pragma once
// The patient portal's rules: self-registration, login by username, NIK or
// phone with the failed-attempt lock, the portal's own token pair and its
// stored refresh tokens, logout, password recovery by a mailed code and
// password change; and the patient's own views, each limited to the calling
// patient.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/patient/face.hpp"
#include "area/portal/records.hpp"
#include "area/portal/repository.hpp"
#include "frame/config/config.hpp"
#include "frame/session/sessions.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace database {
class RedisDB;
}
namespace email {
class Sender;
}
namespace area::visit {
struct Visit;
class Visits;
}  // namespace area::visit
namespace area::emr {
class MedicalRecords;
}
namespace area::laboratory {
class LabOrders;
}
namespace area::user {
class Accounts;
}

namespace area::portal {

// The health centre of every self-registered patient.
inline constexpr const char* kReceptionCentre = "00000000-0000-0000-0000-000000000001";

// The signed-in patient as the portal's token names it.
struct Patient {
  const platform::Context& ctx;
  platform::Uuid patient_id;
  platform::Uuid puskesmas_id;  // the patient's centre when the token was issued

  [[nodiscard]] platform::Scope Scope() const { return platform::Scope{ctx, puskesmas_id}; }
};

struct PortalDeps {
  std::shared_ptr<PortalRepository> repo;
  std::shared_ptr<visit::Visits> visits;
  std::shared_ptr<const emr::MedicalRecords> emr;
  std::shared_ptr<const laboratory::LabOrders> lab;
  std::shared_ptr<const user::Accounts> users;
  std::shared_ptr<email::Sender> email;      // may be null
  std::shared_ptr<database::RedisDB> redis;  // null when Redis was unreachable at start-up
};

class PortalService {
 public:
  // The service signs with the configured secret and the portal's issuer.
  PortalService(PortalDeps deps, const config::JWTConfig& jwt);

  platform::Expected<PatientAuthResponse> Register(const platform::Context& ctx, const RegisterRequest& req,
                                                   const Client& client) const;
  platform::Expected<PatientAuthResponse> Login(const platform::Context& ctx, const LoginRequest& req,
                                                const Client& client) const;
  platform::Expected<PatientAuthResponse> RefreshToken(const platform::Context& ctx,
                                                       const std::string& refresh_token) const;
  // Revokes the access token presented and every refresh token of the
  // patient; 503 (the session still open, nothing revoked) when the access
  // token's revocation could not be stored.
  platform::Expected<void> Logout(const Patient& p, const std::string& access_token) const;
  platform::Expected<void> ForgotPassword(const platform::Context& ctx, const std::string& identifier,
                                          const Client& client) const;
  platform::Expected<void> ResetPassword(const platform::Context& ctx, const ResetPasswordRequest& req,
                                         const Client& client) const;
  platform::Expected<void> ChangePassword(const Patient& p, const ChangePasswordRequest& req,
                                          const Client& client) const;

  platform::Expected<PatientProfile> GetProfile(const Patient& p) const;
  platform::Expected<PatientProfile> UpdateProfile(const Patient& p, const UpdateProfileRequest& req,
                                                   const Client& client) const;
  platform::Expected<PatientDashboardResponse> GetDashboard(const Patient& p) const;
  // At most 50 visits, without paging.
  platform::Expected<std::vector<PatientVisitResponse>> GetVisits(const Patient& p,
                                                                  const VisitListParams& params) const;
  platform::Expected<PatientVisitResponse> GetVisitDetail(const Patient& p, const platform::Uuid& id,
                                                          const Client& client) const;
  platform::Expected<PatientLabResultResponse> GetLabResult(const Patient& p, const platform::Uuid& id,
                                                            const Client& client) const;
  // The 50 newest entries.
  platform::Expected<std::vector<PatientActivityResponse>> GetActivities(const Patient& p) const;

 private:
  // The account by username, else NIK, else phone; a failing lookup fails.
  platform::Expected<std::optional<Account>> FindByIdentifier(const platform::Context& ctx,
                                                              const std::string& identifier) const;
  platform::Expected<std::shared_ptr<::auth::TokenPair>> Pair(const patient::Patient& patient) const;
  PatientAuthResponse Answer(const ::auth::TokenPair& pair, const patient::Patient& patient) const;
  void Log(const platform::Context& ctx, const platform::Uuid& patient_id, const std::string& action,
           const std::string& resource_type, const platform::Uuid& resource_id, const Client& client) const;
  PatientVisitResponse MapVisit(const platform::Scope& s, const visit::Visit& v, bool details) const;

  PortalDeps d_;
  ::auth::JWTManager jwt_;
  session::Sessions sessions_;
};

// The profile of a patient record.
PatientProfile ToPatientProfile(const patient::Patient& p);
// The Indonesian sentence the activity list shows for an action.
std::string DescribeActivity(const std::string& action);

}  // namespace area::portal
