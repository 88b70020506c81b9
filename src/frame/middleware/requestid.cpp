#include "frame/middleware/requestid.hpp"

#include "frame/middleware/auth.hpp"
#include "platform/uuid.hpp"

namespace middleware {

platform::http::Handler RequestID(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
    std::string id = req.Header("X-Request-ID");
    if (id.empty()) id = platform::Uuid::New().String();
    // Set before anything else runs, so every answer of the later steps carries it.
    w.Header().Set("X-Request-ID", id);
    req.Ctx().SetValue(kRequestID, std::move(id));
    next(w, req);
  };
}

}  // namespace middleware
