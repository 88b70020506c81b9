#pragma once
// A Redis server of one test alone, on a free port, so that the test may
// stop, freeze or thaw it without touching the Redis other tests share.
#include <sys/types.h>

#include "support/free_port.hpp"

namespace testsupport {

class PrivateRedis {
 public:
  // Starts redis-server and waits until it answers; throws when it does not.
  PrivateRedis() : PrivateRedis(testsupport::FreePort()) {}
  // The same on the given port.
  explicit PrivateRedis(int port);
  // Thaws it when frozen, then stops it.
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Stops the server for good.
  void Stop();
  // SIGSTOP: the server keeps its connections but answers nothing.
  void Freeze();
  // SIGCONT: it answers again.
  void Thaw();
  [[nodiscard]] int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool frozen_ = false;
};

}  // namespace testsupport
