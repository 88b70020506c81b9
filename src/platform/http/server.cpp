// The HTTP/1.1 listener over Boost.Beast: coroutines on a few I/O threads;
// every request is handled on a thread of the request pool so that I/O threads
// never block.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string HttpDate() {
  time_t now = time(nullptr);
  struct tm g {};
  gmtime_r(&now, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::string PercentDecodePath(std::string_view s, bool& ok) {
  std::string out;
  out.reserve(s.size());
  ok = true;
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) {
        ok = false;
        return {};
      }
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        ok = false;
        return {};
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

class ServerImpl {
 public:
  ServerImpl(ServerOptions o, Handler h)
      : opt_(std::move(o)), handler_(std::move(h)), ioc_(static_cast<int>(opt_.io_threads)) {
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
    acceptor_.emplace(asio::make_strand(ioc_));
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
    port_ = acceptor_->local_endpoint().port();
    if (on_listening) on_listening(port_);
    asio::co_spawn(acceptor_->get_executor(), Accept(), asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < opt_.io_threads; ++i) threads.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& t : threads) t.join();
    return {};
  }

  bool Shutdown(std::chrono::milliseconds timeout) {
    asio::post(acceptor_ ? acceptor_->get_executor() : asio::any_io_executor(ioc_.get_executor()), [this] {
      boost::system::error_code ec;
      if (acceptor_) acceptor_->close(ec);
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      for (auto* c : conns_)
        if (c->idle) CancelConn(c);
    });
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, timeout, [this] { return conns_.empty(); });
    if (ok) {
      lock.unlock();
      ioc_.stop();
    }
    return ok;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
    }
    ioc_.stop();
  }

 private:
  struct Conn {
    beast::tcp_stream* stream = nullptr;
    bool idle = true;
  };

  // Called under mu_. The cancel runs on the connection's own strand, never
  // beside its coroutine, and only while the connection is still registered.
  void CancelConn(Conn* c) {
    if (!c->stream) return;
    asio::post(c->stream->get_executor(), [this, c] {
      std::lock_guard lock(mu_);
      if (conns_.count(c) && c->stream) c->stream->cancel();
    });
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock =
          co_await acceptor_->async_accept(asio::make_strand(ioc_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_->is_open()) co_return;
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    Conn conn;
    conn.stream = &stream;
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) co_return;
      conns_.insert(&conn);
    }
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) {
        auto a = ep.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        remote = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                           : a.to_string() + ":" + std::to_string(ep.port());
      }
    }
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      boost::system::error_code ec;
      // Wait for the first byte of the next request under the idle time-out.
      if (buffer.size() == 0) {
        stream.expires_after(first ? opt_.read_timeout : opt_.idle_timeout);
        auto mb = buffer.prepare(8192);
        size_t n = co_await stream.async_read_some(mb, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
      }
      first = false;
      {
        std::lock_guard lock(mu_);
        conn.idle = false;
      }
      stream.expires_after(opt_.read_timeout);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(opt_.max_body_bytes);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        co_await WriteSimple(stream, 413,
                             "{\"success\":false,\"message\":\"Request body too large\"}\n");
        break;
      }
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
            ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset) {
          co_await WriteSimple(stream, 400, "");
        }
        break;
      }
      auto& msg = parser.get();
      bool keep_alive = msg.keep_alive();

      auto req_ptr = std::make_shared<Request>();
      Request& req = *req_ptr;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::string_view target = req.target;
      size_t q = target.find('?');
      bool ok = true;
      req.path = PercentDecodePath(target.substr(0, q), ok);
      if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
      if (!ok || req.path.empty() || req.path[0] != '/') {
        co_await WriteSimple(stream, 400, "");
        break;
      }
      req.route_path = req.path;
      for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
      *req.body = std::move(msg.body());
      req.remote_addr = remote;

      // The handler runs off the I/O threads. The answer is sent when it is
      // finished: when the handler returns, or earlier when the time limit
      // answered for it (the handler then runs on, its writes dropped).
      auto res_ptr = std::make_shared<BufferedResponse>();
      auto finished = std::make_shared<asio::steady_timer>(stream.get_executor());
      finished->expires_at(asio::steady_timer::time_point::max());
      auto ex = stream.get_executor();
      res_ptr->OnFinish([ex, finished] { asio::post(ex, [finished] { finished->cancel(); }); });
      auto task = [this, req_ptr, res_ptr] {
        try {
          handler_(*res_ptr, *req_ptr);
        } catch (...) {
          if (!res_ptr->Wrote()) res_ptr->WriteHeader(500);
        }
        res_ptr->Finish();
      };
      if (opt_.dispatch) {
        opt_.dispatch(std::move(task));
      } else {
        asio::post(*pool_, std::move(task));
      }
      co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ec = {};
      BufferedResponse& res = *res_ptr;

      bhttp::response<bhttp::string_body> out;
      out.version(11);
      out.result(static_cast<unsigned>(res.Status()));
      int status = res.Status();
      for (const auto& [k, v] : res.SentHeaders().All()) out.insert(k, v);
      if (!res.SentHeaders().Has("Date")) out.set(bhttp::field::date, HttpDate());
      bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200) || req.method == "HEAD";
      if (!no_body) {
        out.body() = std::move(res.BodyRef());
        if (!res.SentHeaders().Has("Content-Type") && !out.body().empty())
          out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      bool closing;
      {
        std::lock_guard lock(mu_);
        closing = shutting_down_;
      }
      out.keep_alive(keep_alive && !closing);
      if (!no_body) {
        out.prepare_payload();
      } else if (req.method == "HEAD") {
        out.content_length(res.BodyRef().size());
      }
      stream.expires_after(opt_.write_timeout);
      co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !out.keep_alive()) break;
      {
        std::lock_guard lock(mu_);
        conn.idle = true;
        if (shutting_down_) break;
      }
    }
    {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    {
      std::lock_guard lock(mu_);
      conns_.erase(&conn);
      conn.stream = nullptr;
    }
    cv_.notify_all();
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

  ServerOptions opt_;
  Handler handler_;
  asio::io_context ioc_;
  std::optional<asio::thread_pool> pool_;
  std::optional<tcp::acceptor> acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Conn*> conns_;
  bool shutting_down_ = false;
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<ServerImpl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
std::string Server::ListenAndServe(const std::function<void(int)>& on_listening) {
  return impl_->ListenAndServe(on_listening);
}
bool Server::Shutdown(std::chrono::milliseconds timeout) { return impl_->Shutdown(timeout); }
void Server::Close() { impl_->Close(); }

}  // namespace platform::http
