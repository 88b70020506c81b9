// The HTTP/1.1 listener over Boost.Beast: coroutines on a few I/O threads.
// A request's handler runs on a fiber of the I/O thread that read it when
// ServerOptions::run_on_loop picks it (it waits only through the fibers'
// waits, which leave the thread to its other connections), on the thread
// itself when run_inline picks it (it never waits), and on a thread of a
// request pool otherwise, so that I/O threads never block. Each connection
// reads a request's head first, asks for the body limit of that request,
// then reads the body (parse.cpp). Whatever a connection throws stays in
// that connection: it is logged and the connection is closed, its
// bookkeeping undone on every way out.
#include <linux/filter.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/fiber.hpp"
#include "platform/http/http.hpp"
#include "platform/http/parse.hpp"
#include "platform/log/log.hpp"
#include "platform/memory.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace log = platform::log;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// What a connection reads ahead of the next request while the current one
// is handled (a few heads of pipelined requests); beyond it the connection
// waits for the answer without reading, watching only for a reset, and the
// rest stays in the socket. Each connection's buffer thus stays small
// whatever a client pipelines.
constexpr size_t kReadAhead = 8 * 1024;
// After a refusal the connection reads and drops what the client still sends
// for a moment (at most this long and this much), so that the client reads
// the answer instead of a reset.
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// Descriptors kept free for everything but client connections (database
// and Redis pools, files, outgoing calls).
constexpr rlim_t kDescriptorHeadroom = 256;

// An answer at least this large (an export built whole) gives its memory
// back to the system once it is sent: the allocator would otherwise keep
// what the answer and its making took, at the peak of many at once.
constexpr size_t kLargeAnswer = 1024 * 1024;

// After shutdown began, a connection waits at most this long for its next
// request (one already on its way), then closes.
constexpr auto kStopGrace = 500ms;
// How often the stall detector looks at the I/O loops.
constexpr auto kWatchEvery = 50ms;

// A trim queued on the blocking pool and not yet begun.
std::atomic<bool> g_trim_queued{false};

// Frees a large answer's body and gives the allocator's free memory back,
// both on a thread of the blocking pool: a trim takes milliseconds with a
// large heap, and the I/O thread does not wait for it. One trim is queued at
// a time; ReturnFreeMemory folds the calls of a burst into one more trim.
void ReleaseLargeAnswer(std::string& body) {
  if (body.size() < kLargeAnswer) return;
  auto sent = std::make_shared<std::string>(std::move(body));
  body = std::string();
  if (g_trim_queued.exchange(true, std::memory_order_acq_rel)) return;
  // Off a fiber, a limit of now only hands the call over.
  fiber::Offload(
      [sent]() mutable {
        sent.reset();
        g_trim_queued.store(false, std::memory_order_release);
        ReturnFreeMemory();
      },
      fiber::Clock::now());
}

// Makes a listening socket drop the packets that would open a connection:
// a client that connects from now on is refused once the socket closes,
// instead of being queued in the meantime and then reset. What the kernel
// queued before stays to be accepted.
void RefuseNewHandshakes(int fd) {
  sock_filter drop{BPF_RET | BPF_K, 0, 0, 0};
  sock_fprog prog{1, &drop};
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string HttpDate() {
  time_t now = time(nullptr);
  struct tm g {};
  gmtime_r(&now, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// A response header field the serializer can write and the client reads as
// one field: a token name, a value without CR, LF or NUL, each within the
// serializer's ceiling.
bool ValidResponseField(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kMaxResponseFieldBytes || value.size() > kMaxResponseFieldBytes) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The connection cap, lowered so that client connections cannot take the
// descriptors the rest of the process needs.
size_t ConnectionCap(size_t requested) {
  if (requested == 0) requested = 10000;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return requested;
  rlim_t room = rl.rlim_cur > 2 * kDescriptorHeadroom ? rl.rlim_cur - kDescriptorHeadroom : rl.rlim_cur / 2;
  size_t cap = std::min<size_t>(requested, std::max<rlim_t>(room, 1));
  if (cap < requested) {
    log::Warn()
        .Uint("requested", requested)
        .Uint("descriptor_limit", rl.rlim_cur)
        .Uint("max_connections", cap)
        .Msg("Connection limit lowered to fit the descriptor limit");
  }
  return cap;
}

bool DescriptorsExhausted(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The connection's peer: its address ("10.0.0.1", "::1") and the address
// with its port ("10.0.0.1:5000", "[::1]:5000"); both empty when unknown.
struct Remote {
  std::string address, text;
};

Remote RemoteOf(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  Remote r{a.to_string(), {}};
  r.text = a.is_v6() ? "[" + r.address + "]:" + std::to_string(ep.port()) : r.address + ":" + std::to_string(ep.port());
  return r;
}

void LogException(const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    log::Error().Str("error", e.what()).Msg(what);
  } catch (...) {
    log::Error().Str("error", "unknown exception").Msg(what);
  }
}

// The fibers' side of an I/O thread: their waits as operations of its
// context, which one thread runs. It also keeps what the stall detector
// reads: when the loop last came round, and the request whose fiber runs.
class IoLoop final : public fiber::Loop {
 public:
  IoLoop(asio::io_context& ioc, size_t index) : index(index), ioc_(ioc) {}

  const size_t index;  // its I/O thread's

  // Notes the request whose fiber runs now (null: none); on the loop's
  // thread. The detector reads it under the lock, so the request it names
  // is alive while it reads.
  void Goes(const std::weak_ptr<const void>& r) override {
    std::lock_guard lock(running_mu_);
    running_ = r;
  }
  // The request noted; any thread.
  std::shared_ptr<const Request> Running() {
    std::lock_guard lock(running_mu_);
    return std::static_pointer_cast<const Request>(running_.lock());
  }
  // The loop came round: it runs a step it took from its queue (a request's
  // start, a fiber's wake-up, the detector's ping).
  void Beat() { beat_.store(NowNs(), std::memory_order_relaxed); }
  [[nodiscard]] int64_t LastBeat() const { return beat_.load(std::memory_order_relaxed); }
  // Asks a loop that has not come round lately to do so: a step posted to
  // it, one at a time; true when one was out already. A busy loop beats on
  // its own and is never asked; an idle one is woken a few times a second.
  bool Ping() {
    if (ping_out_.exchange(true, std::memory_order_acq_rel)) return true;
    asio::post(ioc_, [this] {
      Beat();
      ping_out_.store(false, std::memory_order_release);
    });
    return false;
  }
  // The detector's own (its thread only): the stall already warned of, and
  // when its unanswered ping went out.
  int64_t warned_beat = 0;
  int64_t pinged_at = 0;

  void WatchFd(int fd, short events, fiber::Clock::time_point until, std::function<void(short)> done) override {
    auto w = std::make_shared<Watch>(*this, std::move(done));
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) {
      // Not watchable: reported ready, so that the caller's next step meets
      // what is wrong with it.
      asio::post(ioc_, [w] { w->Fire(static_cast<short>(POLLIN | POLLOUT)); });
      return;
    }
    using base = asio::posix::descriptor_base;
    auto on = [w](short e) {
      return [w, e](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) w->Fire(e);
      };
    };
    if (events & POLLIN) w->descriptor.async_wait(base::wait_read, on(POLLIN));
    if (events & POLLOUT) w->descriptor.async_wait(base::wait_write, on(POLLOUT));
    if (until != fiber::Clock::time_point::max()) {
      w->timer.expires_at(until);
      w->timer.async_wait([w](const boost::system::error_code& ec) {
        if (!ec) w->Fire(0);
      });
    }
  }

  void At(fiber::Clock::time_point until, std::function<void()> done) override {
    auto timer = std::make_shared<asio::steady_timer>(ioc_, until);
    timer->async_wait([this, timer, done = std::move(done)](const boost::system::error_code&) { GoOn(done); });
  }

  // A wake-up that another fiber or thread posts (a free pool connection,
  // an offloaded call's end); the woken fiber's request is noted as it goes
  // on (Goes), as after any other wait.
  void Post(std::function<void()> fn) override { asio::post(ioc_, std::move(fn)); }

 private:
  // Runs the wake-up of a wait on a socket or a timer that a fiber began:
  // the loop came round.
  template <class F, class... Args>
  void GoOn(F& done, Args... args) {
    Beat();
    done(args...);
  }

  // One wait on a descriptor the fiber's owner keeps (it is let go, never
  // closed, here) and its time.
  struct Watch {
    Watch(IoLoop& l, std::function<void(short)> d) : loop(l), descriptor(l.ioc_), timer(l.ioc_), done(std::move(d)) {}
    void Fire(short e) {
      if (fired) return;
      fired = true;
      timer.cancel();
      descriptor.release();
      loop.GoOn(done, e);
    }
    IoLoop& loop;
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    std::function<void(short)> done;
    bool fired = false;
  };
  asio::io_context& ioc_;
  std::atomic<int64_t> beat_{0};
  std::atomic<bool> ping_out_{false};
  std::mutex running_mu_;
  std::weak_ptr<const void> running_;
};

}  // namespace

class ServerImpl {
 public:
  ServerImpl(ServerOptions o, Handler h)
      : opt_(std::move(o)),
        handler_(std::move(h)),
        budget_(std::make_shared<BodyBudget>(opt_.max_buffered_body_bytes, opt_.max_buffered_body_bytes_per_client)) {
    // One I/O context per I/O thread: a connection's work stays on the
    // thread that accepted it for that context, with no wake-ups of the
    // other threads. Each context runs until stop(), idle or not.
    const size_t n = std::max<size_t>(1, opt_.io_threads);
    for (size_t i = 0; i < n; ++i) {
      iocs_.push_back(std::make_unique<asio::io_context>(1));
      loops_.push_back(std::make_unique<IoLoop>(*iocs_.back(), i));
      running_.push_back(std::make_unique<Running>());
      keep_.emplace_back(asio::make_work_guard(*iocs_.back()));
      // A context opens its reactor's descriptors on first use; open them
      // now, so that a connection accepted while descriptors run out never
      // meets a context that cannot start.
      tcp::socket socket_service(*iocs_.back());
      asio::steady_timer timer_service(*iocs_.back());
    }
    if (!opt_.dispatch) pool_.emplace(opt_.request_threads);
  }

  ~ServerImpl() {
    Close();
    if (pool_) pool_->join();
  }

  std::string ListenAndServe(const std::function<void(int)>& on_listening) {
    boost::system::error_code ec;
    auto addr = opt_.host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                  : asio::ip::make_address(opt_.host == "localhost" ? "127.0.0.1" : opt_.host, ec);
    if (ec) return "listen tcp " + opt_.host + ":" + std::to_string(opt_.port) + ": " + ec.message();
    tcp::endpoint ep(addr, static_cast<unsigned short>(opt_.port));
    // The acceptor lives on a strand of its own: accepting and the close at
    // shutdown never run at the same time.
    acceptor_.emplace(asio::make_strand(*iocs_[0]));
    acceptor_->open(ep.protocol(), ec);
    if (!ec && addr.is_v6()) acceptor_->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::string where = (opt_.host.empty() ? std::string() : opt_.host) + ":" + std::to_string(opt_.port);
      acceptor_.reset();
      return "listen tcp " + where + ": bind: " + ec.message();
    }
    max_conns_ = ConnectionCap(opt_.max_connections);
    port_ = acceptor_->local_endpoint().port();
    // From here on the contexts run: a shutdown waits for them.
    {
      std::lock_guard lock(mu_);
      serving_ = true;
    }
    if (on_listening) on_listening(port_);
    asio::co_spawn(acceptor_->get_executor(), Accept(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        LogException("HTTP accept loop failed");
      }
    });
    std::thread detector;
    if (opt_.stall_warning.count() > 0) {
      for (auto& loop : loops_) loop->Beat();
      detector = std::thread([this] { DetectStalls(); });
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < iocs_.size(); ++i) threads.emplace_back([this, i] { iocs_[i]->run(); });
    iocs_[0]->run();
    for (auto& t : threads) t.join();
    if (detector.joinable()) {
      {
        std::lock_guard lock(detector_mu_);
        detector_stop_ = true;
      }
      detector_cv_.notify_all();
      detector.join();
    }
    {
      std::lock_guard lock(mu_);
      serving_ = false;
    }
    return {};
  }

  bool Shutdown(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
      std::lock_guard lock(mu_);
      if (!serving_) {
        shutting_down_ = true;
        stopping_.store(true);
        return true;
      }
    }
    asio::post(acceptor_ ? acceptor_->get_executor() : asio::any_io_executor(iocs_[0]->get_executor()), [this] {
      {
        std::lock_guard lock(mu_);
        shutting_down_ = true;
        stopping_.store(true);
        for (const auto& c : conns_)
          if (c->idle) CancelConn(c);
      }
      // What the kernel accepted already is served (a close would reset
      // it); then nothing more is accepted.
      if (acceptor_ && acceptor_->is_open()) {
        boost::system::error_code ec;
        RefuseNewHandshakes(acceptor_->native_handle());
        acceptor_->non_blocking(true, ec);
        while (!ec) {
          const size_t ioc = next_ioc_++ % iocs_.size();
          tcp::socket sock(asio::make_strand(*iocs_[ioc]));
          acceptor_->accept(sock, ec);
          if (!ec) Admit(std::move(sock), ioc);
        }
        acceptor_->close(ec);
      }
      std::lock_guard lock(mu_);
      accepting_ = false;
      cv_.notify_all();
    });
    bool ok;
    {
      std::unique_lock lock(mu_);
      ok = cv_.wait_until(lock, deadline, [this] { return !accepting_ && conns_.empty(); });
    }
    // Every connection is done; handlers that outlived their answer are
    // told to stop, and the loops run their fibers to their end.
    if (ok) ok = EndRunning(deadline);
    if (ok) StopContexts();
    return ok;
  }

  [[nodiscard]] size_t HeldBodyBytes() const { return budget_->Used(); }

  void Close() {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      closed_ = true;
      stopping_.store(true);
    }
    StopContexts();
  }

 private:
  // The handlers running, by their request's context, in one set per I/O
  // thread (the thread that read the request adds it; the one the handler
  // ends on takes it out): each is cancelled when shutdown finds it still
  // running after its connection is done.
  struct Running {
    std::mutex mu;
    std::set<ContextPtr> handlers;
  };
  void AddRunning(Running& r, const ContextPtr& ctx) {
    std::lock_guard lock(r.mu);
    r.handlers.insert(ctx);
  }
  static void EndRunning(Running& r, const ContextPtr& ctx) {
    std::lock_guard lock(r.mu);
    r.handlers.erase(ctx);
  }
  size_t CopyRunning(std::vector<ContextPtr>* into) {
    size_t n = 0;
    for (auto& r : running_) {
      std::lock_guard lock(r->mu);
      n += r->handlers.size();
      if (into) into->insert(into->end(), r->handlers.begin(), r->handlers.end());
    }
    return n;
  }
  // Cancels the contexts of the handlers still running and waits for them
  // until the deadline; true once none runs.
  bool EndRunning(std::chrono::steady_clock::time_point deadline) {
    std::vector<ContextPtr> left;
    if (CopyRunning(&left) == 0) return true;
    log::Info().Uint("handlers", left.size()).Msg("Stopping the handlers that outlived their answer");
    for (const auto& ctx : left) ctx->Cancel();
    left.clear();
    // Rare and short: looked at every few milliseconds.
    while (CopyRunning(nullptr) > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The stall detector: a loop that has not come round for stall_warning
  // is warned of once per stall, with the request its fiber was running.
  void DetectStalls() {
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.stall_warning).count();
    std::unique_lock lock(detector_mu_);
    while (!detector_cv_.wait_for(lock, kWatchEvery, [this] { return detector_stop_; })) {
      const int64_t now = NowNs();
      for (size_t i = 0; i < loops_.size(); ++i) {
        IoLoop& loop = *loops_[i];
        const int64_t beat = loop.LastBeat();
        if (now - beat < limit / 2) continue;
        // Quiet for a while: an idle loop answers the ping at once. A stall
        // is a ping left unanswered, so that a late look of this thread
        // (a busy machine) is not taken for one.
        if (!loop.Ping()) {
          loop.pinged_at = now;
          continue;
        }
        if (now - beat < limit || now - loop.pinged_at < limit / 4 || beat == loop.warned_beat) continue;
        loop.warned_beat = beat;
        auto line = log::Warn();
        line.Uint("thread", i).Int("stalled_ms", (now - beat) / 1000000);
        if (std::shared_ptr<const Request> req = loop.Running())
          line.Str("method", req->method).Str("route", opt_.route_name ? opt_.route_name(*req) : req->path);
        line.Msg("I/O thread stalled: its loop has not come round");
      }
    }
  }

  void StopContexts() {
    // The loops stop coming round: no stall to warn of.
    {
      std::lock_guard lock(detector_mu_);
      detector_stop_ = true;
    }
    detector_cv_.notify_all();
    for (auto& c : iocs_) c->stop();
  }

  struct Conn {
    beast::tcp_stream* stream = nullptr;  // null once the connection is done
    bool idle = true;
  };

  // A connection's entry in the set, removed when the connection's coroutine
  // ends by any way (return, exception, or its frame destroyed unrun).
  class Registration {
   public:
    Registration(ServerImpl& s, std::shared_ptr<Conn> c) : s_(s), c_(std::move(c)) {
      std::lock_guard lock(s_.mu_);
      if (s_.closed_) return;
      s_.conns_.insert(c_);
      registered_ = true;
    }
    ~Registration() {
      if (!registered_) return;
      {
        std::lock_guard lock(s_.mu_);
        s_.conns_.erase(c_);
        c_->stream = nullptr;
      }
      s_.cv_.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    [[nodiscard]] bool Registered() const { return registered_; }

   private:
    ServerImpl& s_;
    std::shared_ptr<Conn> c_;
    bool registered_ = false;
  };

  // A peer address as 16 bytes, an IPv4 one in its IPv4-mapped form.
  using PeerKey = std::array<unsigned char, 16>;
  struct PeerKeyHash {
    size_t operator()(const PeerKey& k) const noexcept {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  struct Peer {
    size_t open = 0;
    std::optional<bool> unlimited;  // asked once the address reaches the cap
    bool warned = false;            // the refusal was logged while at the cap
  };

  // One open connection counted against the caps, from its accept until its
  // coroutine frame is gone.
  class Ticket {
   public:
    Ticket(ServerImpl& s, std::optional<PeerKey> peer) : s_(&s), peer_(peer) { s_->open_.fetch_add(1); }
    Ticket(Ticket&& o) noexcept : s_(std::exchange(o.s_, nullptr)), peer_(o.peer_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (!s_) return;
      s_->open_.fetch_sub(1);
      if (peer_) s_->ReleasePeer(*peer_);
    }

   private:
    ServerImpl* s_;
    std::optional<PeerKey> peer_;
  };

  // Counts a new connection of the address against its cap; false when the
  // address is at its cap and is not one of the unlimited peers.
  bool AdmitPeer(const asio::ip::address& address, PeerKey& key) {
    auto a = address;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    key = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
    bool admitted = true, warn = false;
    {
      std::lock_guard lock(peers_mu_);
      Peer& p = peers_[key];
      if (p.open >= opt_.max_connections_per_ip) {
        if (!p.unlimited) p.unlimited = opt_.unlimited_peer && opt_.unlimited_peer(a.to_string());
        admitted = *p.unlimited;
      }
      if (admitted) {
        ++p.open;
      } else {
        warn = !p.warned;
        p.warned = true;
      }
    }
    if (warn) {
      log::Warn()
          .Str("address", a.to_string())
          .Uint("max_connections_per_ip", opt_.max_connections_per_ip)
          .Msg("Connection limit of one address reached; closing its new connections");
    }
    return admitted;
  }

  void ReleasePeer(const PeerKey& key) {
    std::lock_guard lock(peers_mu_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    if (--p.open == 0) {
      peers_.erase(it);
    } else if (p.open < opt_.max_connections_per_ip) {
      p.warned = false;
    }
  }

  // Called under mu_. The cancel runs on the connection's own strand, never
  // beside its coroutine, and only while the connection is still open.
  void CancelConn(const std::shared_ptr<Conn>& c) {
    if (!c->stream) return;
    asio::post(c->stream->get_executor(), [this, c] {
      std::lock_guard lock(mu_);
      if (c->stream && c->idle) c->stream->cancel();
    });
  }

  asio::awaitable<void> Accept() {
    asio::steady_timer backoff(acceptor_->get_executor());
    bool failing = false;
    for (;;) {
      boost::system::error_code ec;
      const size_t ioc = next_ioc_++ % iocs_.size();
      tcp::socket sock = co_await acceptor_->async_accept(asio::make_strand(*iocs_[ioc]),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_->is_open()) co_return;
        // Out of descriptors (or another passing failure): try again after a
        // pause rather than at once, which would spin while nothing frees.
        if (!failing) log::Warn().Str("error", ec.message()).Msg("Accepting connections failed; retrying");
        failing = true;
        backoff.expires_after(DescriptorsExhausted(ec) ? 100ms : 50ms);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor_->is_open()) co_return;
        continue;
      }
      failing = false;
      Admit(std::move(sock), ioc);
    }
  }

  // Serves an accepted connection on context `ioc`, or closes it at once
  // when it is over a connection cap.
  void Admit(tcp::socket sock, size_t ioc) {
    boost::system::error_code ec;
    if (open_.load() >= max_conns_) {
      if (!full_)
        log::Warn().Uint("max_connections", max_conns_).Msg("Connection limit reached; closing new connections");
      full_ = true;
      sock.close(ec);
      return;
    }
    full_ = false;
    std::optional<PeerKey> peer;
    if (opt_.max_connections_per_ip > 0) {
      auto remote = sock.remote_endpoint(ec);
      PeerKey key{};
      if (ec || !AdmitPeer(remote.address(), key)) {
        sock.close(ec);
        return;
      }
      peer = key;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Session(std::move(sock), Ticket(*this, peer), *loops_[ioc]), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        LogException("HTTP connection failed");
      }
    });
  }

  asio::awaitable<void> Session(tcp::socket sock, Ticket ticket, IoLoop& loop) {
    (void)ticket;
    beast::tcp_stream stream(std::move(sock));
    auto conn = std::make_shared<Conn>();
    conn->stream = &stream;
    // Declared after the stream: undone before the stream is destroyed.
    Registration reg(*this, conn);
    if (!reg.Registered()) co_return;
    bool linger = false;
    try {
      linger = co_await Serve(stream, *conn, loop);
    } catch (...) {
      LogException("HTTP connection failed");
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger) {
      try {
        co_await Linger(stream);
      } catch (...) {
        LogException("HTTP connection failed");
      }
    }
  }

  // What the client did with its side of the connection, as far as the
  // connection has seen.
  enum class Side {
    Open,
    HalfClosed,  // it ended its stream (a shutdown or a close): it sends nothing more
    Reset,       // the connection is broken: nothing can reach the client
  };

  // Serves requests until the connection ends; true when it ends with a
  // refusal that was answered, or an answer to a request whose body was
  // dropped. A client that ends its stream after whole requests has them
  // answered in order, then the connection closes.
  asio::awaitable<bool> Serve(beast::tcp_stream& stream, Conn& conn, IoLoop& loop) {
    const Remote remote = RemoteOf(stream);
    beast::flat_buffer buffer;
    bool first = true;
    Side peer = Side::Open;
    for (;;) {
      boost::system::error_code ec;
      // Wait for the first byte of the next request under the idle time-out
      // (a new connection: the read time-out).
      if (buffer.size() == 0) {
        if (peer != Side::Open) co_return false;
        if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
        // Once shutdown began, a request already on its way is still served
        // (with Connection: close); the wait for it is short. The shutdown
        // cancels an idle connection's longer wait: it waits the short one.
        bool stopping = stopping_.load();
        std::chrono::milliseconds wait = first ? opt_.read_timeout : opt_.idle_timeout;
        if (stopping) wait = std::min<std::chrono::milliseconds>(wait, kStopGrace);
        stream.expires_after(wait);
        size_t n =
            co_await stream.async_read_some(buffer.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted && !stopping && stopping_.load()) {
          stream.expires_after(std::min<std::chrono::milliseconds>(wait, kStopGrace));
          n = co_await stream.async_read_some(buffer.prepare(kReadChunk),
                                              asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return false;
        buffer.commit(n);
      }
      first = false;
      {
        std::lock_guard lock(mu_);
        conn.idle = false;
      }
      stream.expires_after(opt_.read_timeout);
      loop.Beat();

      auto req_ptr = std::make_shared<Request>();
      req_ptr->ctx->SettleOnCommit();
      req_ptr->remote_addr = remote.text;
      RequestReader reader(*req_ptr, budget_);
      for (;;) {
        if (buffer.size() > 0) {
          auto data = buffer.data();
          buffer.consume(reader.Feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
        }
        auto state = reader.GetState();
        if (state == RequestReader::State::HeadDone) {
          if (opt_.classify) opt_.classify(*req_ptr);
          // The client a body counts against, asked only of a request that has one.
          std::string holder;
          if (reader.BodyFollows()) holder = opt_.body_holder ? opt_.body_holder(*req_ptr) : remote.address;
          reader.SetBodyLimit(opt_.body_limit ? opt_.body_limit(*req_ptr) : opt_.max_body_bytes, std::move(holder));
          continue;
        }
        if (state != RequestReader::State::NeedMore) break;
        if (peer != Side::Open) {
          reader.End();
          break;
        }
        size_t n =
            co_await stream.async_read_some(buffer.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
          reader.End();
          break;
        }
        // Time-out, reset, cancel: closed without an answer.
        if (ec) co_return false;
        buffer.commit(n);
      }
      bool dropped = false;
      if (reader.GetState() == RequestReader::State::Failed) {
        if (reader.Status() != 413 || !opt_.answer_without_body || !opt_.answer_without_body(*req_ptr)) {
          co_await WriteSimple(stream, reader.Status(), RefusalBody(reader.Message()));
          co_return true;
        }
        dropped = true;
        req_ptr->body = std::make_shared<std::string>();
        req_ptr->body_dropped = true;
      }
      const bool keep_alive = !dropped && reader.KeepAlive();
      // The body's share of the buffer budget is given back once both the
      // handler and this connection are done with the request.
      std::shared_ptr<void> hold = reader.TakeBudgetHold();
      Request& req = *req_ptr;

      // The handler runs on a fiber of this thread (run_on_loop), on this
      // thread (run_inline) or on a pool. The answer is sent when it is
      // finished: when the
      // handler returns, or earlier when the time limit answered for it (the
      // handler then runs on, its writes dropped).
      auto res_ptr = std::make_shared<BufferedResponse>();
      auto run = [this, req_ptr, res_ptr, hold]() mutable {
        try {
          handler_(*res_ptr, *req_ptr);
        } catch (...) {
          if (!res_ptr->Wrote()) res_ptr->WriteHeader(500);
        }
        hold.reset();
        res_ptr->Finish();
      };
      if (opt_.run_inline && opt_.run_inline(req)) {
        run();
      } else {
        // Counted until it ends, so that shutdown finds a handler that
        // outlives its answer (and its connection).
        Running& running = *running_[loop.index];
        AddRunning(running, req_ptr->ctx);
        auto task = [&running, ctx = req_ptr->ctx, run = std::move(run)]() mutable {
          run();
          EndRunning(running, ctx);
        };
        auto answer = std::make_shared<PendingAnswer>(stream.get_executor());
        auto ex = stream.get_executor();
        // The stream outlives the posted step: the connection waits for it.
        res_ptr->OnFinish([ex, answer, s = &stream] {
          asio::post(ex, [answer, s] {
            answer->ready = true;
            answer->wake.cancel();
            boost::system::error_code ignored;
            s->socket().cancel(ignored);
          });
        });
        if (opt_.run_on_loop && opt_.run_on_loop(req)) {
          fiber::Start(loop, std::move(task), std::weak_ptr<const void>(req_ptr));
        } else if (opt_.dispatch) {
          opt_.dispatch(req, std::move(task));
        } else {
          asio::post(*pool_, std::move(task));
        }
        peer = co_await AwaitAnswer(stream, buffer, *answer, *req_ptr->ctx, peer);
      }
      hold.reset();

      bool closing;
      {
        std::lock_guard lock(mu_);
        closing = shutting_down_;
      }
      // After the client's end of stream the connection serves what it
      // already holds; the answer to the last of it says close.
      const bool more = peer == Side::Open || (peer == Side::HalfClosed && buffer.size() > 0);
      const bool keep = keep_alive && !closing && more;
      bhttp::response<bhttp::string_body> out;
      if (!BuildResponse(out, *res_ptr, req, keep)) {
        out = {};
        BuildFailure(out, req, keep);
      }
      stream.expires_after(opt_.write_timeout);
      co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      ReleaseLargeAnswer(out.body());
      // The client is gone: a handler still running (the time limit answered
      // for it) stops.
      if (ec) req_ptr->ctx->Cancel();
      // A dropped body may still be on its way: linger as after a refusal.
      if (ec || !out.keep_alive()) co_return dropped && !ec;
      {
        std::lock_guard lock(mu_);
        conn.idle = true;
      }
    }
  }

  // The wait for a handler's answer; touched on the connection's strand only.
  struct PendingAnswer {
    explicit PendingAnswer(const asio::any_io_executor& ex) : wake(ex) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake;
    bool ready = false;
  };

  // Waits until the answer is ready, reading meanwhile what the client
  // sends: bytes (the start of its next requests, pipelined) are kept in the
  // buffer for the next request, up to kReadAhead; beyond it, and after the
  // client's end of stream, the connection only waits for an error on the
  // socket. An end of stream is a half-close: the client still reads the
  // answer. A reset means the client is gone, and the request's context is
  // cancelled so that its database work and outbound calls stop now instead
  // of at the time limit (unless a commit settled it). Gives what the
  // client's side is now.
  asio::awaitable<Side> AwaitAnswer(beast::tcp_stream& stream, beast::flat_buffer& buffer, PendingAnswer& answer,
                                    Context& ctx, Side peer) {
    bool watch_bytes = peer == Side::Open;
    bool watch_error = peer != Side::Reset;
    // The request's own head may have grown the buffer: what is read ahead
    // needs far less.
    if (buffer.capacity() > 2 * kReadAhead && buffer.size() < kReadAhead) buffer.shrink_to_fit();
    // The request's read time-out has no say while the handler runs; the
    // time limit ends the handler, and so this wait.
    stream.expires_never();
    while (!answer.ready) {
      boost::system::error_code ec;
      if (watch_bytes && buffer.size() < kReadAhead) {
        const size_t room = std::min(kReadChunk, kReadAhead - buffer.size());
        size_t n = co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          buffer.commit(n);
          continue;
        }
        watch_bytes = false;
        // Cancelled: the answer is ready (or the connection is closing).
        if (ec == asio::error::operation_aborted) {
          watch_error = false;
        } else if (ec == asio::error::eof) {
          peer = Side::HalfClosed;
        } else {
          peer = Side::Reset;
          watch_error = false;
          ctx.CancelByClient();
        }
        continue;
      }
      if (watch_error) {
        // Completes on an error or a hang-up of the socket (and on urgent
        // data, which is no error: then the connection stops watching).
        co_await stream.socket().async_wait(tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
        watch_error = false;
        if (ec == asio::error::operation_aborted) {
          watch_bytes = false;
          continue;
        }
        if (ec || Broken(stream.socket())) {
          peer = Side::Reset;
          watch_bytes = false;
          ctx.CancelByClient();
        }
        continue;
      }
      co_await answer.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return peer;
  }

  // The socket holds an error or was hung up (a reset).
  static bool Broken(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  // The handler's answer as a message; false (and logged) when a header
  // field cannot be sent as it is.
  static bool BuildResponse(bhttp::response<bhttp::string_body>& out, BufferedResponse& res, const Request& req,
                            bool keep_alive) {
    try {
      int status = res.Status();
      out.version(11);
      out.result(static_cast<unsigned>(status));
      for (const auto& [k, v] : res.SentHeaders().All()) {
        if (!ValidResponseField(k, v)) {
          log::Error()
              .Str("method", req.method)
              .Str("path", req.path)
              .Str("header", k.size() > 256 ? k.substr(0, 256) : k)
              .Uint("value_length", v.size())
              .Msg("Invalid response header field; answering 500");
          return false;
        }
        out.insert(k, v);
      }
      if (!res.SentHeaders().Has("Date")) out.set(bhttp::field::date, HttpDate());
      bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200) || req.method == "HEAD";
      if (!no_body) {
        out.body() = std::move(res.BodyRef());
        if (!res.SentHeaders().Has("Content-Type") && !out.body().empty())
          out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      out.keep_alive(keep_alive);
      if (!no_body) {
        out.prepare_payload();
      } else if (req.method == "HEAD") {
        out.content_length(res.BodyRef().size());
      }
      return true;
    } catch (...) {
      LogException("Building the response failed; answering 500");
      return false;
    }
  }

  static void BuildFailure(bhttp::response<bhttp::string_body>& out, const Request& req, bool keep_alive) {
    out.version(11);
    out.result(bhttp::status::internal_server_error);
    out.set(bhttp::field::content_type, "application/json");
    out.set(bhttp::field::date, HttpDate());
    out.keep_alive(keep_alive);
    std::string body = RefusalBody("Internal server error");
    if (req.method == "HEAD") {
      out.content_length(body.size());
    } else {
      out.body() = std::move(body);
      out.prepare_payload();
    }
  }

  asio::awaitable<void> WriteSimple(beast::tcp_stream& stream, int status, std::string body) {
    bhttp::response<bhttp::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(status));
    if (!body.empty()) out.set(bhttp::field::content_type, "application/json");
    out.set(bhttp::field::date, HttpDate());
    out.set(bhttp::field::connection, "close");
    out.body() = std::move(body);
    out.keep_alive(false);
    out.prepare_payload();
    stream.expires_after(opt_.write_timeout);
    boost::system::error_code ec;
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }

  static asio::awaitable<void> Linger(beast::tcp_stream& stream) {
    stream.expires_after(kLingerTime);
    std::vector<char> scratch(kReadChunk);
    size_t total = 0;
    while (total < kLingerBytes) {
      boost::system::error_code ec;
      total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }

  ServerOptions opt_;
  Handler handler_;
  std::shared_ptr<BodyBudget> budget_;
  // Declared before the I/O context: connection frames that the context
  // destroys still find them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool shutting_down_ = false;                     // Shutdown or Close began
  bool closed_ = false;                            // Close: nothing more is served
  bool serving_ = false;                           // ListenAndServe runs the contexts
  bool accepting_ = true;                          // the acceptor has not closed for shutdown
  std::atomic<bool> stopping_{false};              // shutting_down_, read without the lock
  std::vector<std::unique_ptr<Running>> running_;  // the handlers running, by I/O thread
  std::mutex detector_mu_;
  std::condition_variable detector_cv_;
  bool detector_stop_ = false;
  bool full_ = false;  // at the connection cap (accept loop only)
  std::atomic<size_t> open_{0};
  size_t max_conns_ = 10000;
  std::mutex peers_mu_;
  std::unordered_map<PeerKey, Peer, PeerKeyHash> peers_;  // open connections by peer address
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<std::unique_ptr<IoLoop>> loops_;  // the fibers' side of each context
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_;
  // The context of the next connection (the acceptor's strand only).
  size_t next_ioc_ = 0;
  std::optional<asio::thread_pool> pool_;
  std::optional<tcp::acceptor> acceptor_;
  int port_ = 0;
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<ServerImpl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
std::string Server::ListenAndServe(const std::function<void(int)>& on_listening) {
  return impl_->ListenAndServe(on_listening);
}
bool Server::Shutdown(std::chrono::milliseconds timeout) { return impl_->Shutdown(timeout); }
void Server::Close() { impl_->Close(); }
size_t Server::HeldBodyBytes() const { return impl_->HeldBodyBytes(); }

}  // namespace platform::http
