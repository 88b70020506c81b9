#pragma once
#include <string>

#include "platform/http/http.hpp"

namespace server {
// Serves the API document at doc_url and the browser page with its files
// under /swagger/ (the page itself at /swagger/ and /swagger/index.html);
// mounted at /swagger too, which it redirects to /swagger/.
platform::http::Handler SwaggerHandler(const std::string& doc_url);
}  // namespace server
