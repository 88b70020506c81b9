// Referrals between health facilities under /referrals, codes
// referrals:read|write.
#include <memory>
#include <string>

#include "area/referral/repository.hpp"
#include "area/referral/service.hpp"
#include "frame/kit/area.hpp"

namespace area::referral {

namespace {

using platform::Actor;
using platform::Scope;

// A query number: absent, unreadable or below 1 gives the fallback.
int64_t Positive(const std::string& text, int64_t fallback) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used != text.size() || v < 1) return fallback;
    return v;
  } catch (...) {
    return fallback;
  }
}

// A date filter; text that is no date is refused, as the validator words it.
kit::Result<std::optional<platform::Date>> DateFilter(const kit::Query& q, const char* name) {
  std::string text = q.Get(name);
  if (text.empty()) return std::optional<platform::Date>();
  auto d = platform::Date::Parse(text);
  if (!d) return kit::BadRequest("Format tanggal tidak valid (YYYY-MM-DD)");
  return d;
}

// A patient or visit of another centre (or none) is refused on its field.
platform::Error FieldRefusal(const platform::Error& err) {
  const char* field = err.Is(ErrPatientNotFound) ? "patient_id" : "visit_id";
  return platform::Error::FromApp(platform::NewFieldError(field, "not_found", err.App()->message));
}

}  // namespace

void Register(kit::Area& a) {
  auto svc = std::make_shared<ReferralService>(std::make_shared<ReferralRepository>(a.handles.pool));
  auto g = a.Staff("/referrals", "referrals");

  g.Get("/", kit::OK{"Referrals retrieved"},
        [svc](const Scope& s, const kit::Query& q) -> kit::Result<pagination::Page<std::vector<ReferralResponse>>> {
          ListFilter f;
          f.direction = q.Get("direction");
          f.status = q.Get("status");
          auto from = DateFilter(q, "date_from");
          if (!from) return std::unexpected(std::move(from.error()));
          auto to = DateFilter(q, "date_to");
          if (!to) return std::unexpected(std::move(to.error()));
          f.date_from = *from;
          f.date_to = *to;
          const int64_t per_page = Positive(q.Get("per_page"), kDefaultPerPage);
          const int64_t page = pagination::ClampPage(Positive(q.Get("page"), 1), per_page);
          return svc->List(s, f, page, per_page);
        });
  g.Post("/", kit::Created{"Referral created"},
         [svc](const Actor& a, const kit::Body<CreateReferralRequest>& req) -> kit::Result<ReferralResponse> {
           auto created = svc->Create(a, *req);
           if (!created && (created.error().Is(ErrPatientNotFound) || created.error().Is(ErrVisitNotFound)))
             return std::unexpected(FieldRefusal(created.error()));
           return created;
         });
}

}  // namespace area::referral
