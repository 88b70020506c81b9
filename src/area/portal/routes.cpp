// The patient portal under /patient-portal: the open account routes, and the
// patient's routes behind the portal's own token (no staff token, no code).
#include <memory>
#include <string>

#include "area/emr/face.hpp"
#include "area/laboratory/face.hpp"
#include "area/portal/repository.hpp"
#include "area/portal/service.hpp"
#include "area/user/face.hpp"
#include "area/visit/face.hpp"
#include "frame/kit/area.hpp"
#include "frame/middleware/auth.hpp"
#include "platform/auth/jwt.hpp"

namespace area::portal {

namespace {

using platform::Context;

using VisitId = kit::Id<"Invalid visit ID">;
using LabOrderId = kit::Id<"Invalid lab order ID">;

// The patient the portal's authentication put into the context; 401
// "Unauthorized" when it is missing or its token's texts are not UUIDs.
struct Me {
  Patient patient;
  const Patient& operator*() const { return patient; }
  // Reads only the request's context, so a token can outlive its account here; the service methods
  // that load the account answer not found themselves.
  static kit::Result<Me> From(const kit::Request& r) {
    const middleware::PatientCaller* p = middleware::PatientOf(r.Ctx());
    // Both ids are optionals dereferenced on the next line, so this check has to come first.
    if (!p || !p->patient_id || !p->puskesmas_id) return kit::Unauthorized();
    return Me{Patient{r.Ctx(), *p->patient_id, *p->puskesmas_id}};
  }
};

// The connection's address and the User-Agent header, as the refresh token
// and the activity entry store it (invalid UTF-8 replaced).
struct Caller {
  Client client;
  static kit::Result<Caller> From(const kit::Request& r) {
    return Caller{Client{r.remote_addr, r.HeaderText("User-Agent")}};
  }
};

// The bearer token the portal's authentication admitted.
struct AccessToken {
  std::string value;
  // A missing bearer token becomes an empty string instead of an error; Logout then skips the
  // access token and still revokes the refresh tokens.
  static kit::Result<AccessToken> From(const kit::Request& r) {
    return AccessToken{::auth::BearerToken(r.Header("Authorization")).value_or(std::string())};
  }
};

// Passes the query texts on unparsed and in the order of the struct's fields. GetVisits interprets
// them: an empty sort_by becomes visit_date, an empty sort_order becomes desc, and a poli_id that
// is no UUID sets no filter.
VisitListParams ListParams(const kit::Query& q) {
  return VisitListParams{q.Get("date_from"), q.Get("date_to"), q.Get("poli_id"),
                         q.Get("status"),    q.Get("sort_by"), q.Get("sort_order")};
}

}  // namespace

void Register(kit::Area& a) {
  const auto& pool = a.handles.pool;
  PortalDeps deps{std::make_shared<PortalRepository>(pool),
                  visit::NewVisits(pool),
                  emr::NewMedicalRecords(pool),
                  laboratory::NewLabOrders(pool),
                  user::NewAccounts(pool),
                  a.handles.email,
                  a.handles.redis};
  // The handlers outlive this function, so each lambda captures the shared pointer by value and
  // keeps the service alive. deps is moved from here on.
  auto svc = std::make_shared<PortalService>(std::move(deps), a.handles.config.JWT);

  auto open = a.Open("/patient-portal");
  // Hashing() marks the routes whose service call hashes or verifies a password; refresh and
  // forgot-password do neither and go without it.
  open.Post("/login", kit::OK{"Login successful"},
            [svc](const Context& ctx, const Caller& c, const kit::Body<LoginRequest>& req) {
              return svc->Login(ctx, *req, c.client);
            })
      .Hashing();
  open.Post("/register", kit::Created{"Registration successful"},
            [svc](const Context& ctx, const Caller& c, const kit::Body<RegisterRequest>& req) {
              return svc->Register(ctx, *req, c.client);
            })
      .Hashing();
  open.Post("/refresh", kit::OK{"Token refreshed"},
            [svc](const Context& ctx, const kit::Json<RefreshRequest>& req) -> kit::Result<PatientAuthResponse> {
              // Tells a missing token, a bad request, from one the service rejects as invalid. The
              // lambda spells out its return type because its returns differ in type.
              if (req->refresh_token.empty()) return kit::BadRequest("refresh_token is required");
              auto out = svc->RefreshToken(ctx, req->refresh_token);
              if (!out) return std::unexpected(std::move(out.error()));
              return std::move(*out);
            });
  // An unknown identifier, an account without an email address and a repeat within 60 seconds all
  // get this same answer.
  open.Post("/forgot-password", kit::Done{"If account exists, reset instructions have been sent"},
            [svc](const Context& ctx, const Caller& c, const kit::Body<ForgotPasswordRequest>& req) {
              return svc->ForgotPassword(ctx, req->identifier, c.client);
            });
  // Open because the token in the body, not a login, decides which account is reset.
  open.Post("/reset-password", kit::Done{"Password has been reset successfully"},
            [svc](const Context& ctx, const Caller& c, const kit::Body<ResetPasswordRequest>& req) {
              return svc->ResetPassword(ctx, *req, c.client);
            })
      .Hashing();

  // The patient first, then the path value, then the body.
  auto me = a.Portal("/patient-portal");
  me.Get("/me", kit::OK{"Profile retrieved"}, [svc](const Me& m) { return svc->GetProfile(*m); });
  // A body that sets no field writes and logs nothing and answers with the current profile.
  me.Put("/me", kit::OK{"Profile updated"},
         [svc](const Me& m, const Caller& c, const kit::Body<UpdateProfileRequest>& req) {
           return svc->UpdateProfile(*m, *req, c.client);
         });
  me.Post("/change-password", kit::Done{"Password changed successfully"},
          [svc](const Me& m, const Caller& c, const kit::Body<ChangePasswordRequest>& req) {
            return svc->ChangePassword(*m, *req, c.client);
          })
      .Hashing();
  // The access token is revoked first: if that cannot be stored, the request fails with the
  // refresh tokens untouched.
  me.Post("/logout", kit::NoContent{},
          [svc](const Me& m, const AccessToken& token) { return svc->Logout(*m, token.value); });
  // Up to 5 upcoming and 5 completed visits; one completed today can be in both lists.
  me.Get("/dashboard", kit::OK{"Dashboard retrieved"}, [svc](const Me& m) { return svc->GetDashboard(*m); });
  // Returns at most 50 visits, without paging.
  me.Get("/visits", kit::OK{"Visits retrieved"},
         [svc](const Me& m, const kit::Query& q) { return svc->GetVisits(*m, ListParams(q)); });
  me.Get("/visits/{id}", kit::OK{"Visit detail retrieved"},
         [svc](const Me& m, VisitId id, const Caller& c) { return svc->GetVisitDetail(*m, id, c.client); });
  // Ownership is checked through the order's visit. A result not yet verified is listed with its
  // status but no value.
  me.Get("/lab-results/{id}", kit::OK{"Lab result retrieved"},
         [svc](const Me& m, LabOrderId id, const Caller& c) { return svc->GetLabResult(*m, id, c.client); });
  me.Get("/activities", kit::OK{"Activities retrieved"}, [svc](const Me& m) { return svc->GetActivities(*m); });
}

}  // namespace area::portal
