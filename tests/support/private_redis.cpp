/*
 * Starts redis-server as a child process and steers it with signals. The constructor returns once
 * a client can be made for the port, and otherwise stops the child and throws. A pid_ above zero
 * means there is a child to signal, so after Stop the other calls do nothing; frozen_ remembers a
 * SIGSTOP that still has to be undone.
 */
#include "support/private_redis.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/redis.hpp"

extern char** environ;

namespace testsupport {

PrivateRedis::PrivateRedis(int on) : port_(on) {
  std::string port = std::to_string(port_);
  std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1",    "--port", port,
                                   "--save",       "",       "--appendonly", "no"};
  std::vector<char*> argv;
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Resetting pid_ after a failed spawn skips the wait below and keeps Stop from signalling
  // anything.
  if (posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  config::RedisConfig cfg{"127.0.0.1", port_, "", 0};
  // Up to 100 tries with 50 ms between them: about 5 seconds, plus the time the tries take.
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    if (database::NewRedisDB(cfg)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  throw std::runtime_error("private redis-server did not start");
}

PrivateRedis::~PrivateRedis() { Stop(); }

void PrivateRedis::Stop() {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this the waitpid
  // below could block forever.
  Thaw();
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivateRedis::Freeze() {
  if (pid_ <= 0 || frozen_) return;
  kill(pid_, SIGSTOP);
  frozen_ = true;
}

void PrivateRedis::Thaw() {
  if (pid_ <= 0 || !frozen_) return;
  kill(pid_, SIGCONT);
  frozen_ = false;
}

}  // namespace testsupport
