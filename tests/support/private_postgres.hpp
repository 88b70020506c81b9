#pragma once
// A PostgreSQL server of one test alone, in a temporary folder on a port of
// its own, so that the test may stop it (as a crash or an operator would) and
// start it again without touching the server other tests share.
#include <string>
#include <vector>

#include "frame/config/config.hpp"

namespace testsupport {

class PrivatePostgres {
 public:
  // initdb and a start; throws when either fails.
  PrivatePostgres();
  // Stops it (immediately) and removes its folder.
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // pg_ctl stop -m immediate: every session ends at once, nothing is flushed
  // or checkpointed (the next start recovers from the log, as after a crash).
  void StopImmediately();
  // Starts it again on the same port; returns once it takes connections.
  // Throws when it does not start.
  void Start();
  [[nodiscard]] int Port() const { return port_; }

  // A new database with the repository's migrations, and its settings (the
  // postgres role, small pools as testsupport::DatabaseConfig has them).
  config::DatabaseConfig MigratedDatabase();

 private:
  // Runs a PostgreSQL program (as the postgres user when root); its output
  // goes to the folder's log. Whether it ended with status 0.
  bool Run(const std::string& program, const std::vector<std::string>& args) const;
  [[nodiscard]] config::DatabaseConfig Settings(const std::string& database) const;

  std::string dir_;  // owned by the postgres user when root
  std::string bin_;  // pg_config --bindir
  int port_ = 0;
  bool running_ = false;
};

}  // namespace testsupport
