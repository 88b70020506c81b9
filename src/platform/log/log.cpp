#include "platform/log/log.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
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

// A line of this logger's format: JSON for standard output, readable for
// standard error.
std::string Format(bool json, Level level, const std::source_location& loc, std::string_view fields,
                   std::string_view readable, std::string_view message) {
  Time now = Time::Now();
  std::string line;
  if (!json) {
    // 15:04:05 INF message key=value ...
    std::string t = now.FormatSeconds();
    line.append(t.substr(11, 8)).append(" ").append(LevelShort(level)).append(" ");
    line.append(message).append(readable).push_back('\n');
    return line;
  }
  line.reserve(64 + fields.size() + message.size());
  line.append("{\"level\":\"").append(LevelName(level)).append("\"");
  line.append(fields);
  line.append(",\"time\":\"").append(now.FormatSeconds()).append("\"");
  line.append(",\"caller\":");
  json::AppendString(line, Caller(loc));
  line.append(",\"message\":");
  json::AppendString(line, message);
  line.append("}\n");
  return line;
}

// The line that tells how many lines were dropped before it.
std::string DroppedLine(bool json, uint64_t dropped, std::source_location loc = std::source_location::current()) {
  std::string count;
  json::AppendUint(count, dropped);
  return Format(json, Level::Warn, loc, ",\"dropped\":" + count, " dropped=" + count, "Log lines dropped");
}
// At least the length of a DroppedLine, so that whether it fits is known
// before it is made.
constexpr size_t kDroppedLineBytes = 192;

using SteadyClock = std::chrono::steady_clock;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// How much of a text one write(2) takes: a pipe, a socket or a terminal gets
// pieces it takes whole once it has room (PIPE_BUF), so that a slow reader's
// progress is seen piece by piece and a wait for room can be bounded; a file
// takes it all.
size_t PieceBytes(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<size_t>(-1);
  return PIPE_BUF;
}

// Writes text on fd with write(2), not through stdio, so that no lock of the
// C library's streams is held while a reader is slow. `patience`: how long a
// piece may wait for room before the rest is given up (false); none: as long
// as it takes. After each piece, `progress` (when given) is the time. False
// too when the descriptor fails (its reader went away): the rest is lost.
bool WriteOut(int fd, std::string_view text, std::optional<std::chrono::milliseconds> patience,
              std::atomic<int64_t>* progress = nullptr) {
  const size_t piece = PieceBytes(fd);
  while (!text.empty()) {
    if (patience) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(patience->count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
    }
    const ssize_t n = write(fd, text.data(), std::min(text.size(), piece));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
    if (progress) progress->store(SteadyNanos(), std::memory_order_relaxed);
  }
  return true;
}

// Lines for the standard streams are written by a thread of their own, so
// that no caller waits while a terminal, a pipe or a disk is slow to take
// them: a line is appended to the text waiting for its stream, in order, and
// the thread writes what gathered within a millisecond in one go. A caller
// never waits for the reader: past the buffer's bytes waiting (kPendingCap)
// a line is dropped and counted, and the first line that fits again follows
// a warning "Log lines dropped" with the count (the log is no record: the
// audit trail is). A fatal line and the end of the process (atexit) write
// out everything waiting, waiting for a reader that takes nothing for at
// most kPatience, so that the process still ends when its reader stopped;
// lines after such a wait are dropped. The writer is never destroyed, so
// that lines logged by static destructors still go out, written directly
// (with the same patience) once it has stopped; a forked child writes
// directly too.
class StreamWriter {
 public:
  static StreamWriter& Get() {
    static StreamWriter* w = new StreamWriter();
    return *w;
  }

  void Add(bool to_stdout, const std::string& line) {
    std::unique_lock lock(mu_);
    if (!running_ && !stopped_) Start();
    if (given_up_) return;
    if (!running_) {
      WriteDirect(to_stdout, line);
      return;
    }
    const size_t waiting = out_.size() + err_.size();
    const size_t notice = dropped_ > 0 ? kDroppedLineBytes : 0;
    if (waiting > 0 && waiting + notice + line.size() > cap_) {
      ++dropped_;
      return;
    }
    std::string& text = to_stdout ? out_ : err_;
    if (dropped_ > 0) {
      text.append(DroppedLine(to_stdout, dropped_));
      dropped_ = 0;
    }
    text.append(line);
    // The thread gathers lines for a moment before it writes; it is woken
    // for the first line only, or when enough text waits.
    if (waiting == 0 || out_.size() + err_.size() >= kWriteBytes) wake_.notify_one();
  }

  // Returns once every line added before it is written, or once the reader
  // has taken nothing for kPatience.
  void Flush() {
    std::unique_lock lock(mu_);
    if (!running_) return;
    TellDropped();
    urgent_ = true;
    wake_.notify_one();
    if (!AwaitWriter(lock, [this] { return !running_ || (out_.empty() && err_.empty() && !writing_); }))
      given_up_ = true;
  }

  // Writes what waits and ends the thread; later lines are written directly.
  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    std::thread* t = std::exchange(thread_, nullptr);
    if (!t) return;
    TellDropped();
    wake_.notify_all();
    const bool ended = AwaitWriter(lock, [this] { return !running_; });
    if (!ended) given_up_ = true;
    lock.unlock();
    // A thread still waiting on a stalled reader ends with the process.
    if (ended) {
      t->join();
    } else {
      t->detach();
    }
    delete t;
  }

 private:
  static constexpr size_t kPendingCap = 4 * 1024 * 1024;
  // Text the thread writes at once without waiting for more, and how long it
  // waits for more: under load one write takes many lines, and the thread is
  // woken about once a gathering instead of once a line.
  static constexpr size_t kWriteBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kGather{1000};
  // How long the end of the process and a fatal line wait for a reader that
  // takes nothing.
  static constexpr std::chrono::milliseconds kPatience{2000};

  // Under mu_: the count of dropped lines, told at the end of what waits.
  void TellDropped() {
    if (dropped_ == 0) return;
    const bool json = !g_readable.load();
    (json ? out_ : err_).append(DroppedLine(json, dropped_));
    dropped_ = 0;
  }

  // Under mu_, with the thread gone or never made.
  void WriteDirect(bool to_stdout, const std::string& line) {
    if (!WriteOut(to_stdout ? STDOUT_FILENO : STDERR_FILENO, line, kPatience)) given_up_ = true;
  }

  // Waits, mu_ held by `lock`, until `done` holds (true), or until the
  // writer has written nothing for kPatience (false).
  template <typename Done>
  bool AwaitWriter(std::unique_lock<std::mutex>& lock, Done done) {
    const int64_t began = SteadyNanos();
    const int64_t patience = std::chrono::duration_cast<std::chrono::nanoseconds>(kPatience).count();
    while (!done()) {
      const int64_t last = std::max(began, progress_.load(std::memory_order_relaxed));
      if (SteadyNanos() - last > patience) return false;
      taken_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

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
                       w.dropped_ = 0;
                       w.running_ = false;
                       w.writing_ = false;
                       w.stopped_ = true;
                       w.given_up_ = false;
                       w.thread_ = nullptr;
                       w.mu_.unlock();
                     });
      std::atexit([] { Get().Stop(); });
    });
    // A smaller buffer, for the tests of a full one only.
    if (const char* bytes = std::getenv("LOG_TEST_BUFFER_BYTES")) {
      const unsigned long long n = std::strtoull(bytes, nullptr, 10);
      if (n > 0) cap_ = static_cast<size_t>(n);
    }
    try {
      thread_ = new std::thread([this] { Run(); });
      running_ = true;
    } catch (...) {
      stopped_ = true;  // no thread to be had: every line is written directly
    }
  }

  void Run() {
    std::string out, err;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopped_ || !out_.empty() || !err_.empty(); });
      if (out_.empty() && err_.empty()) break;  // stopped, nothing waiting
      wake_.wait_for(lock, kGather, [this] { return stopped_ || urgent_ || out_.size() + err_.size() >= kWriteBytes; });
      urgent_ = false;
      // The buffers go back and forth, so that their room is kept.
      out.swap(out_);
      err.swap(err_);
      writing_ = true;
      progress_.store(SteadyNanos(), std::memory_order_relaxed);
      taken_.notify_all();
      lock.unlock();
      if (!out.empty()) (void)WriteOut(STDOUT_FILENO, out, std::nullopt, &progress_);
      if (!err.empty()) (void)WriteOut(STDERR_FILENO, err, std::nullopt, &progress_);
      out.clear();
      err.clear();
      lock.lock();
      writing_ = false;
      taken_.notify_all();
    }
    running_ = false;
    taken_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;      // text to write, or the stop
  std::condition_variable taken_;     // the thread took the text, or stopped
  std::string out_, err_;             // waiting for stdout and stderr
  size_t cap_ = kPendingCap;          // bytes that may wait
  uint64_t dropped_ = 0;              // lines dropped since the last that fitted
  std::atomic<int64_t> progress_{0};  // when the thread last wrote a piece
  bool running_ = false;
  bool writing_ = false;
  bool urgent_ = false;  // a flush waits: write without gathering
  bool stopped_ = false;
  bool given_up_ = false;  // the reader took nothing for kPatience: lines are dropped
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
    const bool json = !g_readable;
    Emit(json, Format(json, level_, loc_, fields_, readable_, message));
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
