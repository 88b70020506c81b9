#include "frame/middleware/logger.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "frame/middleware/auth.hpp"
#include "platform/log/log.hpp"

namespace middleware {

namespace {
struct PersonalTail {
  std::string_view prefix;  // the path up to the identifier
  std::string_view shown;   // what the log shows in its place
};
constexpr PersonalTail kPersonalTails[] = {
    {"/api/v1/bpjs/pcare/peserta/", "{keyword}"},
    {"/api/v1/bpjs/pcare/kunjungan/riwayat/", "{nomorKartu}"},
};
}  // namespace

std::string LoggedPath(std::string_view path) {
  for (const auto& t : kPersonalTails)
    if (path.size() > t.prefix.size() && path.starts_with(t.prefix))
      return std::string(t.prefix) + std::string(t.shown);
  return std::string(path);
}

platform::http::Middleware LoggerWithSkipPaths(std::vector<std::string> skip) {
  auto skip_paths = std::make_shared<const std::vector<std::string>>(std::move(skip));
  return [skip_paths](platform::http::Handler next) -> platform::http::Handler {
    return [skip_paths, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
      if (std::find(skip_paths->begin(), skip_paths->end(), req.path) != skip_paths->end()) {
        next(w, req);
        return;
      }
      auto start = std::chrono::steady_clock::now();
      platform::http::StatusRecorder rec(w);
      std::string request_id = GetRequestID(req.Ctx());
      // No catch: when the handler throws, the line is left to recovery.
      next(rec, req);
      auto elapsed = std::chrono::steady_clock::now() - start;

      int status = rec.Status();
      platform::log::Level level = platform::log::Level::Info;
      if (status >= 500) {
        level = platform::log::Level::Error;
      } else if (status >= 400) {
        level = platform::log::Level::Warn;
      }
      platform::log::At(level)
          .Str("method", req.method)
          .Str("path", LoggedPath(req.path))
          .Int("status", status)
          .Dur("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))
          .Str("request_id", request_id)
          .Msg("HTTP Request");
    };
  };
}

}  // namespace middleware
