#pragma once
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/json/types.hpp"

namespace testsupport {
// A signed access token of the configured staff issuer.
std::string StaffToken(const config::Config& cfg, platform::List<std::string> permissions,
                       const std::string& user_id = "11111111-1111-4111-8111-111111111111",
                       const std::string& puskesmas_id = "22222222-2222-4222-8222-222222222222");
std::string Bearer(const std::string& token);
}  // namespace testsupport
