#include "platform/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/time.hpp"

namespace platform::log {

namespace {
std::atomic<bool> g_readable{false};
std::atomic<std::string*> g_sink{nullptr};
std::mutex g_mu;

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}
const char* LevelShort(Level l) {
  switch (l) {
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
    case Level::Fatal:
      return "FTL";
  }
  return "INF";
}

// The source file relative to the tree (src/...), as file:line.
std::string Caller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  size_t pos = f.rfind("/src/");
  if (pos != std::string_view::npos) f.remove_prefix(pos + 5);
  std::string out(f);
  out.push_back(':');
  out.append(std::to_string(loc.line()));
  return out;
}

void Emit(bool to_stdout, const std::string& line) {
  std::lock_guard lock(g_mu);
  if (std::string* sink = g_sink.load()) {
    sink->append(line);
    return;
  }
  FILE* f = to_stdout ? stdout : stderr;
  fwrite(line.data(), 1, line.size(), f);
  fflush(f);
}
}  // namespace

void Setup(bool readable) { g_readable = readable; }
bool Readable() { return g_readable; }
void CaptureForTesting(std::string* sink) { g_sink = sink; }

Event::Event(Level level, std::source_location loc)
    : enabled_(level >= (g_readable ? Level::Debug : Level::Info)), level_(level), loc_(loc) {}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  fields_.push_back(',');
  json::AppendString(fields_, key);
  fields_.push_back(':');
  json::AppendString(fields_, value);
  readable_.append(" ").append(key).append("=").append(value);
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  std::string v;
  json::AppendInt(v, value);
  return RawJSON(key, v);
}
Event& Event::Uint(std::string_view key, uint64_t value) {
  if (!enabled_) return *this;
  std::string v;
  json::AppendUint(v, value);
  return RawJSON(key, v);
}
Event& Event::Float(std::string_view key, double value) {
  if (!enabled_) return *this;
  std::string v;
  json::AppendDouble(v, value);
  return RawJSON(key, v);
}
Event& Event::Bool(std::string_view key, bool value) { return RawJSON(key, value ? "true" : "false"); }
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds d) {
  return Float(key, static_cast<double>(d.count()) / 1e6);
}
Event& Event::Err(const platform::Error& e) { return Str("error", e.Text()); }
Event& Event::Err(std::string_view text) { return Str("error", text); }
Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (!enabled_) return *this;
  fields_.push_back(',');
  json::AppendString(fields_, key);
  fields_.push_back(':');
  fields_.append(json);
  readable_.append(" ").append(key).append("=").append(json);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (enabled_) {
    Time now = Time::Now();
    std::string line;
    if (g_readable) {
      // 15:04:05 INF message key=value ...
      std::string t = now.FormatSeconds();
      line.append(t.substr(11, 8)).append(" ").append(LevelShort(level_)).append(" ");
      line.append(message).append(readable_).push_back('\n');
      Emit(false, line);
    } else {
      line.reserve(64 + fields_.size() + message.size());
      line.append("{\"level\":\"").append(LevelName(level_)).append("\"");
      line.append(fields_);
      line.append(",\"time\":\"").append(now.FormatSeconds()).append("\"");
      line.append(",\"caller\":");
      json::AppendString(line, Caller(loc_));
      line.append(",\"message\":");
      json::AppendString(line, message);
      line.append("}\n");
      Emit(true, line);
    }
  }
  if (level_ == Level::Fatal) {
    fflush(stdout);
    fflush(stderr);
    _exit(1);
  }
}

Event Debug(std::source_location loc) { return Event(Level::Debug, loc); }
Event Info(std::source_location loc) { return Event(Level::Info, loc); }
Event Warn(std::source_location loc) { return Event(Level::Warn, loc); }
Event Error(std::source_location loc) { return Event(Level::Error, loc); }
Event Fatal(std::source_location loc) { return Event(Level::Fatal, loc); }
Event At(Level level, std::source_location loc) { return Event(level, loc); }

}  // namespace platform::log
