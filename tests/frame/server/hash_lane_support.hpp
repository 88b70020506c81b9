#pragma once
// What the tests of the password hashing lane share: logins as raw bytes,
// users made in the tables, and the lane's threads held busy by logins that
// wait on a row lock the test holds, so that what follows them waits in the
// lane for as long as the test needs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "frame/server/server.hpp"
#include "platform/auth/password.hpp"
#include "platform/db/db.hpp"
#include "support/api.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"

namespace hashlane {

using namespace std::chrono_literals;
using testsupport::RawConn;
using testsupport::TestServer;

inline constexpr const char* kCentre = "00000000-0000-4000-8000-000000000001";  // seeded
inline constexpr const char* kPassword = "Rahasia#123";

inline const platform::Context& Ctx() {
  static auto ctx = platform::Context::Background();
  return *ctx;
}

// A login as the client sends it, kept alive.
inline std::string Login(const std::string& username, const std::string& password, const std::string& extra = "") {
  std::string body =
      "{\"username\":" + testsupport::Quote(username) + ",\"password\":" + testsupport::Quote(password) + "}";
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Active administrators of the seeded centre with kPassword (one hash for
// all of them).
inline void CreateUsers(TestServer& srv, const std::vector<std::string>& usernames) {
  auto hash = auth::HashPassword(kPassword);
  ASSERT_TRUE(hash.has_value());
  for (const auto& username : usernames) {
    auto row = srv.DB()->Pool->QueryRow(Ctx(),
                                        "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name, "
                                        "status) VALUES ($1, $2, $3, $4, $5, 'active') RETURNING id",
                                        std::string(kCentre), username, username + "@example.test", *hash,
                                        "Pengguna " + username);
    ASSERT_TRUE(row.has_value() && row->has_value()) << (row ? "" : row.error().Text());
    auto link = srv.DB()->Pool->Exec(
        Ctx(), "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE code = 'admin' AND is_system",
        std::string((*row)->Text(0)));
    ASSERT_TRUE(link.has_value());
  }
}

// How long one derivation of a password takes on this machine as it is at
// the call: one verification with the parameters a login's hash uses (what
// a turn of the lane costs, less its request). A time bound of a test is a
// multiple of what this and the idle login measured, so that it follows a
// machine that is slow or busy.
inline std::chrono::steady_clock::duration Derivation() {
  const auto at = std::chrono::steady_clock::now();
  auth::VerifyDummyPassword(kPassword);
  return std::chrono::steady_clock::now() - at;
}

// Waits (at most `limit`) until the lane's figures pass the test.
template <class F>
bool WaitForLane(TestServer& srv, F&& ok, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok(srv.Server().HashingLane())) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every thread of the lane in a login that waits on a row lock this holds
// (the login counts its attempt in the user's row), one user each (logins
// of one user at once would reach its lock threshold), from 127.0.0.99.
// Release lets them finish (200 each).
class HeldThreads {
 public:
  explicit HeldThreads(TestServer& srv) {
    static int round = 0;
    const std::string prefix = "penahan." + std::to_string(++round) + ".";
    std::vector<std::string> names;
    const size_t threads = srv.Server().HashingLane().threads;
    for (size_t i = 0; i < threads; ++i) names.push_back(prefix + std::to_string(i));
    CreateUsers(srv, names);
    auto tx = srv.DB()->Pool->Begin(Ctx());
    EXPECT_TRUE(tx.has_value());
    if (!tx) return;
    tx_.emplace(std::move(*tx));
    auto locked = tx_->Exec(Ctx(), "SELECT 1 FROM users WHERE starts_with(username, $1) FOR UPDATE", prefix);
    EXPECT_TRUE(locked.has_value());
    const size_t before = srv.Server().HashingLane().ran;
    for (const auto& name : names) {
      held_.push_back(std::make_unique<RawConn>(srv.Port(), 60, "127.0.0.99"));
      held_.back()->Send(Login(name, kPassword));
    }
    EXPECT_TRUE(WaitForLane(srv, [&](const auto& f) { return f.ran >= before + threads && f.waiting == 0; }));
  }
  ~HeldThreads() { Release(); }
  void Release() {
    if (!tx_) return;
    EXPECT_TRUE(tx_->Commit().has_value());
    tx_.reset();
    for (auto& c : held_) EXPECT_EQ(c->Read().status, 200);
  }

 private:
  std::optional<platform::db::Tx> tx_;
  std::vector<std::unique_ptr<RawConn>> held_;
};

// Closes the connection with a reset (no orderly end).
inline void Reset(RawConn& c) {
  linger l{1, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

// Waits (at most `limit`) until one of the connections has an answer (or
// its end) to read; its index, or -1.
inline int FirstReadable(const std::vector<std::unique_ptr<RawConn>>& conns, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> fds;
  for (const auto& c : conns) fds.push_back({c ? c->Fd() : -1, POLLIN, 0});
  while (std::chrono::steady_clock::now() < end) {
    if (poll(fds.data(), fds.size(), 50) > 0)
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

// Logins from clients that reset while they wait in the lane (with
// `pipelined` bytes of further requests sent behind the login) cost no
// hash: with the lane's threads held, 40 such logins from 8 addresses wait,
// their clients reset, and once the threads are free none of them is run.
// The lane serves on.
inline void ExpectLeaversCostNoHash(TestServer& srv, size_t pipelined) {
  std::string behind;
  while (behind.size() < pipelined) behind += "GET /api/v1/none HTTP/1.1\r\nHost: t\r\n\r\n";
  auto held = std::make_unique<HeldThreads>(srv);
  const auto before = srv.Server().HashingLane();
  std::vector<std::unique_ptr<RawConn>> leaving;
  for (int i = 0; i < 40; ++i) {
    std::string source = "127.0.0." + std::to_string(40 + i % 8);
    leaving.push_back(std::make_unique<RawConn>(srv.Port(), 20, source.c_str()));
    ASSERT_TRUE(leaving.back()->Connected());
    ASSERT_TRUE(leaving.back()->Send(Login("tidak.ada", "Salah#Sandi1") + behind));
  }
  ASSERT_TRUE(WaitForLane(srv, [&](const auto& f) { return f.waiting == before.waiting + 40; }));
  for (auto& c : leaving) Reset(*c);
  // The listener sees the resets and cancels the requests' contexts: they
  // leave the lane, answered unhashed, while its threads are still held.
  auto back_to_before = [&](const auto& f) { return f.waiting == before.waiting; };
  EXPECT_TRUE(WaitForLane(srv, back_to_before, 10s));
  held->Release();
  ASSERT_TRUE(WaitForLane(srv, [&](const auto& f) { return f.waiting == 0; }));
  const auto after = srv.Server().HashingLane();
  EXPECT_EQ(after.ran, before.ran) << "logins of clients that left were hashed";
  EXPECT_EQ(after.dropped, before.dropped + 40);
  RawConn next(srv.Port(), 30, "127.0.0.48");
  next.Send(Login("tidak.ada", "Salah#Sandi1"));
  EXPECT_EQ(next.Read().status, 401);
}

}  // namespace hashlane
