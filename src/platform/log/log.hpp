#pragma once
// The process-wide structured logger. JSON mode writes one object per line on
// standard output: "level", the event's fields in the order they were added,
// "time", "caller", "message". Readable mode writes lines on standard error.
//
// Writing a line never waits for the stream's reader: lines wait for a
// thread of the logger in a buffer of 4 MiB, and a line that finds it full is
// dropped and counted; the next line that fits follows a warning "Log lines
// dropped" with the count in "dropped". LOG_TEST_BUFFER_BYTES in the
// environment makes the buffer smaller, for the tests of a full one only.
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace platform {
class Error;
}

namespace platform::log {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

// Chooses the mode: readable (level debug, stderr) or JSON (level info, stdout).
void Setup(bool readable);
bool Readable();
// Sends lines to a string instead of the standard streams (tests).
void CaptureForTesting(std::string* sink);
// Shows every line, captured or not, to observer as it is written, on the
// thread that writes it; nullptr stops (tests).
using LineObserver = void (*)(std::string_view line);
void ObserveForTesting(LineObserver observer);

class Event {
 public:
  Event(Level level, std::source_location loc);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&&) = default;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // A duration in milliseconds with a fractional part.
  Event& Dur(std::string_view key, std::chrono::nanoseconds d);
  Event& Err(const platform::Error& e);
  Event& Err(std::string_view text);
  // A value that is already JSON text.
  Event& RawJSON(std::string_view key, std::string_view json);

  // Writes the event. A fatal event ends the process with status 1.
  void Msg(std::string_view message);

 private:
  bool enabled_;
  Level level_;
  std::source_location loc_;
  std::string fields_;    // JSON: ,"k":v pieces
  std::string readable_;  // readable: k=v pieces
};

Event Debug(std::source_location loc = std::source_location::current());
Event Info(std::source_location loc = std::source_location::current());
Event Warn(std::source_location loc = std::source_location::current());
Event Error(std::source_location loc = std::source_location::current());
Event Fatal(std::source_location loc = std::source_location::current());
Event At(Level level, std::source_location loc = std::source_location::current());

}  // namespace platform::log
