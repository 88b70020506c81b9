/*
 * Shortens route_path, or a copy of path while route_path is empty, by one slash: "/x//" becomes
 * "/x/", and "/" stays.
 */
#include "frame/middleware/strip_slashes.hpp"

namespace middleware {

platform::http::Handler StripSlashes(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
    const std::string& path = req.route_path.empty() ? req.path : req.route_path;
    if (path.size() > 1 && path.back() == '/') req.route_path = path.substr(0, path.size() - 1);
    next(w, req);
  };
}

}  // namespace middleware
