// A database host whose name takes long to look up holds no I/O thread: the
// pool looks it up on the blocking pool while it grows under load, and the
// liveness probe answers meanwhile. The slow resolver is this test
// executable's own getaddrinfo, which the libraries' calls reach as a
// preloaded one would: a name of its own answers after 1.5 s, every other
// goes to the system's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace {
constexpr const char* kSlowHost = "slow-lookup.db.test";
constexpr auto kLookupTime = std::chrono::milliseconds(1500);
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && std::strcmp(node, kSlowHost) == 0) {
    std::this_thread::sleep_for(kLookupTime);
    return system_lookup("127.0.0.1", service, hints, res);
  }
  return system_lookup(node, service, hints, res);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SlowLookup, TheLivenessProbeAnswersWhileThePoolDialsAHostSlowToLookUp) {
  testsupport::TestServer srv(true, [](config::Config& c) {
    c.Database.Host = kSlowHost;
    c.Database.MaxOpenConns = 24;
    c.Database.MaxIdleConns = 1;
  });
  const auto auth =
      testsupport::StaffHeaders(srv.Config(), std::vector<std::string>{"patients:read"},
                                "11111111-1111-4111-8111-111111111111", "00000000-0000-4000-8000-000000000001");
  ASSERT_EQ(srv.Get("/api/v1/patients", auth).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> readers;
  constexpr int kReaders = 24;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (srv.Get("/api/v1/patients", auth).status == 200) ++ok;
    });
  std::vector<double> samples;
  std::thread prober([&] {
    while (!stop) {
      const auto t0 = Clock::now();
      EXPECT_EQ(srv.Get("/health/live").status, 200);
      samples.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& r : readers) r.join();
  stop = true;
  prober.join();
  const double worst = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  const auto slow = std::count_if(samples.begin(), samples.end(), [](double s) { return s >= 1.0; });
  std::cout << "slow lookup: " << samples.size() << " samples, " << slow << " at 1 s or more, worst " << worst
            << " s; pool opened " << srv.DB()->Stats().opened_conns << "\n";
  EXPECT_EQ(ok.load(), kReaders * 3);
  // The pool grew while the readers waited: it dialled under load.
  EXPECT_GT(srv.DB()->Stats().opened_conns, 4);
  EXPECT_GE(samples.size(), 5u);
  EXPECT_EQ(slow, 0) << "worst " << worst << " s";
}

}  // namespace
