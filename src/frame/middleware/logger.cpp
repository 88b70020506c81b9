#include "frame/middleware/logger.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "frame/middleware/auth.hpp"
#include "platform/log/log.hpp"

namespace middleware {

namespace {
// Replaced whole, never changed in place: a reader keeps the list it loaded.
std::atomic<std::shared_ptr<const std::vector<PersonalTail>>> g_personal_tails{
    std::make_shared<const std::vector<PersonalTail>>()};
}  // namespace

void SetPersonalTails(std::vector<PersonalTail> tails) {
  g_personal_tails.store(std::make_shared<const std::vector<PersonalTail>>(std::move(tails)));
}

std::string LoggedPath(std::string_view path) {
  std::shared_ptr<const std::vector<PersonalTail>> tails = g_personal_tails.load();
  for (const auto& t : *tails)
    if (path.size() > t.prefix.size() && path.starts_with(t.prefix)) return t.prefix + t.shown;
  return std::string(path);
}

int LoggedStatus(const platform::http::Request& req, int written) {
  const platform::Context& ctx = req.Ctx();
  if (ctx.Settled()) return written;
  if (ctx.ClosedByClient()) return kStatusClientClosedRequest;
  return ctx.AnsweredStatus().value_or(written);
}

bool OutcomeUnknown(const platform::http::Request& req) { return !req.Ctx().Settled() && req.Ctx().OutcomeUnknown(); }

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

      // A client that closed the request is no failure of the server: 499,
      // a warning.
      const int status = LoggedStatus(req, rec.Status());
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
      // What the line's status cannot say on its own: a write whose outcome
      // is unknown, and one stored after its client was answered otherwise.
      if (OutcomeUnknown(req)) {
        platform::log::Warn()
            .Str("method", req.method)
            .Str("path", LoggedPath(req.path))
            .Int("status", status)
            .Str("request_id", request_id)
            .Msg("Request outcome unknown: the server stopped before learning whether its write was stored");
      } else if (auto answered = req.Ctx().AnsweredStatus(); answered && req.Ctx().Settled()) {
        platform::log::Warn()
            .Str("method", req.method)
            .Str("path", LoggedPath(req.path))
            .Int("status", *answered)
            .Str("request_id", request_id)
            .Msg("Request stored after its client was answered");
      }
    };
  };
}

}  // namespace middleware
