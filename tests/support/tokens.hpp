#pragma once
#include <string>
#include <vector>

#include "frame/config/config.hpp"
#include "platform/json/types.hpp"

namespace testsupport {
// A signed access token of the configured staff issuer.
std::string StaffToken(const config::Config& cfg, platform::List<std::string> permissions,
                       const std::string& user_id = "11111111-1111-4111-8111-111111111111",
                       const std::string& puskesmas_id = "22222222-2222-4222-8222-222222222222");
// A signed token pair of the patient portal's issuer for this patient.
struct PortalTokens {
  std::string access, refresh;
};
PortalTokens PortalToken(const config::Config& cfg,
                         const std::string& patient_id = "44444444-4444-4444-8444-444444444444",
                         const std::string& puskesmas_id = "00000000-0000-0000-0000-000000000001");
std::string Bearer(const std::string& token);

// Every other spelling of a token that a lenient base64 decoder reads as the
// same bytes, each with its name: the other last characters of its group,
// CR, LF and CRLF inside a part, "=" padding, "+" and "/" for "-" and "_",
// and a blank before or after it. None of them is the token's own text.
struct Spelling {
  std::string name, text;
};
std::vector<Spelling> OtherSpellings(const std::string& token);
}  // namespace testsupport
