#pragma once
#include <string>

#include "platform/http/http.hpp"

namespace server {
// Serves the API document at doc_url and the browser page with its files
// under /swagger/.
platform::http::Handler SwaggerHandler(const std::string& doc_url);
}  // namespace server
