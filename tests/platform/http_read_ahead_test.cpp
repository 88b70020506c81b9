// What the listener holds for clients that pipeline while their request is
// handled: each connection reads ahead only a little, whatever a client
// sends, so that memory stays bounded over thousands of connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "support/raw_http.hpp"

using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::RawConn;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = 1024 * 1024;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Requests are held (not run) until released, so that every connection waits
// for its answer at once.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> tasks;
  bool open = false;  // released: later requests run at once

  void Dispatch(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      if (!open) {
        tasks.push_back(std::move(task));
        cv.notify_all();
        return;
      }
    }
    task();
  }

  bool AwaitHeld(size_t n, std::chrono::seconds within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return tasks.size() >= n; });
  }
  void RunAll(bool then_open = false) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      run.swap(tasks);
      open = then_open;
    }
    for (auto& t : run) t();
  }
};

TEST(HttpReadAhead, PipeliningConnectionsKeepMemoryBounded) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory swamps what is measured";
#endif
  // Room for both ends of every connection in this process.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const size_t room = rl.rlim_cur == RLIM_INFINITY ? 4600 : static_cast<size_t>(rl.rlim_cur);
  const size_t conns = std::min<size_t>(2000, room > 600 ? (room - 600) / 2 : 0);
  ASSERT_GE(conns, 200u) << "descriptor limit " << rl.rlim_cur;

  auto held = std::make_shared<Held>();
  platform::http::ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.io_threads = 2;
  o.dispatch = [held](const Request&, std::function<void()> task) { held->Dispatch(std::move(task)); };
  platform::http::Server srv(o, [](ResponseWriter& w, Request& r) { w.Write(r.path); });
  std::mutex mu;
  std::condition_variable cv;
  int port = -1;
  std::thread serving([&] {
    srv.ListenAndServe([&](int p) {
      std::lock_guard lock(mu);
      port = p;
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return port > 0; }));
  }

  // A login-sized request, then ~70 KiB of further requests behind it.
  const std::string first =
      "POST /first HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 44\r\n\r\n"
      "{\"username\":\"someone\",\"password\":\"Secret1!\"}";
  std::string pipelined;
  while (pipelined.size() < 70 * 1024)
    pipelined += "GET /next HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";

  // Warm up what every connection needs once (the threads' first
  // allocations), then measure from there.
  {
    RawConn c(port);
    ASSERT_TRUE(c.Send(first));
    ASSERT_TRUE(held->AwaitHeld(1, 10s));
    held->RunAll();
    EXPECT_EQ(c.Read().status, 200);
  }
  const size_t before = ResidentBytes();

  std::vector<std::unique_ptr<RawConn>> clients;
  std::vector<size_t> sent(conns, 0);
  for (size_t i = 0; i < conns; ++i) {
    clients.push_back(std::make_unique<RawConn>(port, 5));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    ASSERT_TRUE(clients.back()->Send(first)) << i;
  }
  ASSERT_TRUE(held->AwaitHeld(conns, 60s));
  // The pipelined bytes as far as the sockets take them without waiting.
  size_t total = 0;
  for (size_t i = 0; i < conns; ++i) {
    while (sent[i] < pipelined.size()) {
      ssize_t n =
          send(clients[i]->Fd(), pipelined.data() + sent[i], pipelined.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent[i] += static_cast<size_t>(n);
    }
    total += sent[i];
  }
  // Long enough for the listener to read what it will read.
  std::this_thread::sleep_for(500ms);
  const size_t during = ResidentBytes();
  const size_t growth = during > before ? during - before : 0;
  // Reading ahead what was sent would hold 80 KiB and more a connection
  // (165 MiB over 2,000 in a build with the address sanitizer, against 47).
  EXPECT_LT(growth, conns * 48 * 1024) << "grew " << growth / kMiB << " MiB over " << conns << " connections, "
                                       << total / kMiB << " MiB pipelined";
  EXPECT_GT(total, conns * 16 * 1024);

  for (auto& c : clients) c->Close();
  held->RunAll(/*then_open=*/true);
  EXPECT_TRUE(srv.Shutdown(30s));
  serving.join();
}

}  // namespace
