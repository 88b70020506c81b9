#include "platform/log/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/time.hpp"

namespace platform::log {

namespace {
std::atomic<bool> g_readable{false};
std::atomic<std::string*> g_sink{nullptr};
std::atomic<LineObserver> g_observer{nullptr};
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

void WriteOut(FILE* f, const std::string& text) {
  if (text.empty()) return;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

// Lines for the standard streams are written by a thread of their own, so
// that no request waits while a terminal, a pipe or a disk is slow to take
// them: a line is appended to the text waiting for its stream, in order, and
// the thread writes what gathered within a millisecond in one go. Nothing is dropped: past kPendingCap bytes waiting, a
// caller waits until the thread has taken the text. A fatal line and the
// end of the process (atexit) write out everything waiting. The writer is
// never destroyed, so that lines logged by static destructors still go out,
// written directly once it has stopped; a forked child writes directly too.
class StreamWriter {
 public:
  static StreamWriter& Get() {
    static StreamWriter* w = new StreamWriter();
    return *w;
  }

  void Add(bool to_stdout, const std::string& line) {
    std::unique_lock lock(mu_);
    if (!running_ && !stopped_) Start();
    if (!running_) {
      WriteOut(to_stdout ? stdout : stderr, line);
      return;
    }
    taken_.wait(lock, [this] { return !running_ || out_.size() + err_.size() < kPendingCap; });
    if (!running_) {
      WriteOut(to_stdout ? stdout : stderr, line);
      return;
    }
    const bool was_empty = out_.empty() && err_.empty();
    (to_stdout ? out_ : err_).append(line);
    // The thread gathers lines for a moment before it writes; it is woken
    // for the first line only, or when enough text waits.
    if (was_empty || out_.size() + err_.size() >= kWriteBytes) wake_.notify_one();
  }

  // Returns once every line added before it is written.
  void Flush() {
    std::unique_lock lock(mu_);
    urgent_ = true;
    wake_.notify_one();
    taken_.wait(lock, [this] { return !running_ || (out_.empty() && err_.empty() && !writing_); });
  }

  // Writes what waits and ends the thread; later lines are written directly.
  void Stop() {
    std::thread* t = nullptr;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      t = std::exchange(thread_, nullptr);
    }
    wake_.notify_all();
    if (!t) return;
    if (t->joinable()) t->join();
    delete t;
  }

 private:
  static constexpr size_t kPendingCap = 4 * 1024 * 1024;
  // Text the thread writes at once without waiting for more, and how long it
  // waits for more: under load one write takes many lines, and the thread is
  // woken about once a gathering instead of once a line.
  static constexpr size_t kWriteBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kGather{1000};

  // Under mu_.
  void Start() {
    static std::once_flag hooks;
    std::call_once(hooks, [] {
      pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                     [] {
                       StreamWriter& w = Get();
                       // The child has no writer thread; the parent writes
                       // what waited.
                       w.out_.clear();
                       w.err_.clear();
                       w.running_ = false;
                       w.writing_ = false;
                       w.stopped_ = true;
                       w.thread_ = nullptr;
                       w.mu_.unlock();
                     });
      std::atexit([] { Get().Stop(); });
    });
    try {
      thread_ = new std::thread([this] { Run(); });
      running_ = true;
    } catch (...) {
      stopped_ = true;  // no thread to be had: every line is written directly
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopped_ || !out_.empty() || !err_.empty(); });
      if (out_.empty() && err_.empty()) break;  // stopped, nothing waiting
      wake_.wait_for(lock, kGather, [this] { return stopped_ || urgent_ || out_.size() + err_.size() >= kWriteBytes; });
      urgent_ = false;
      std::string out, err;
      out.swap(out_);
      err.swap(err_);
      writing_ = true;
      taken_.notify_all();
      lock.unlock();
      WriteOut(stdout, out);
      WriteOut(stderr, err);
      lock.lock();
      writing_ = false;
      taken_.notify_all();
    }
    running_ = false;
    taken_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;   // text to write, or the stop
  std::condition_variable taken_;  // the thread took the text, or stopped
  std::string out_, err_;          // waiting for stdout and stderr
  bool running_ = false;
  bool writing_ = false;
  bool urgent_ = false;  // a flush waits: write without gathering
  bool stopped_ = false;
  // Held by pointer: a forked child forgets its copy, which names a thread
  // that does not exist there.
  std::thread* thread_ = nullptr;
};

void Emit(bool to_stdout, const std::string& line) {
  if (LineObserver observe = g_observer.load(std::memory_order_acquire)) observe(line);
  // The capture's lock is taken only while a capture is set (tests).
  if (g_sink.load()) {
    std::lock_guard lock(g_mu);
    if (std::string* sink = g_sink.load()) {
      sink->append(line);
      return;
    }
  }
  StreamWriter::Get().Add(to_stdout, line);
}
}  // namespace

void Setup(bool readable) { g_readable = readable; }
bool Readable() { return g_readable; }
void CaptureForTesting(std::string* sink) { g_sink = sink; }
void ObserveForTesting(LineObserver observer) { g_observer.store(observer, std::memory_order_release); }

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
    StreamWriter::Get().Flush();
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
