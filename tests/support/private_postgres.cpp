/*
 * Runs a PostgreSQL server in a temporary folder by calling PostgreSQL's own programs as child
 * processes. The constructor makes the folder, picks a port, runs initdb and starts the server;
 * the destructor stops it before it removes the folder. Run spawns each server command and waits
 * for its end. The flag running_ makes a second start or stop do nothing, and the folder and port
 * stay the same across a restart, so settings handed out earlier still lead to the same databases.
 */
#include "support/private_postgres.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "support/db_support.hpp"

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Asks pg_config first and turns to the fixed folder when that gives nothing or its folder has no
// executable initdb. The same test is then made on the final choice, so a folder returned here did
// have initdb.
std::string BinDir() {
  std::string dir;
  if (FILE* p = popen("pg_config --bindir 2>/dev/null", "r")) {
    char buf[512];
    if (fgets(buf, sizeof buf, p)) dir = buf;
    pclose(p);
  }
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (dir.empty() || access((dir + "/initdb").c_str(), X_OK) != 0) dir = "/usr/lib/postgresql/15/bin";
  if (access((dir + "/initdb").c_str(), X_OK) != 0) throw std::runtime_error("private postgres: initdb not found");
  return dir;
}

// Finds out by binding the port on loopback and closing the socket again, so the answer holds for
// the moment of the call and reserves nothing.
bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A free port below the range the system gives outgoing connections, so
// that no client's own end takes it while the server is stopped.
int PickPort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  // With low at 32768 the picks run from 16384 to 32767. The two max calls keep the range at least
  // 1000 ports wide even when low is small.
  const int from = std::max(10000, low / 2), to = std::max(from + 1000, low);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(from, to - 1);
  for (int i = 0; i < 200; ++i)
    if (int port = pick(rng); PortFree(port)) return port;
  throw std::runtime_error("private postgres: no free port");
}

// Adds the outer quotes only; a quote inside the name is not doubled, which names such as app_1
// don't need.
std::string Quote(const std::string& ident) { return "\"" + ident + "\""; }

}  // namespace

PrivatePostgres::PrivatePostgres() : bin_(BinDir()) {
  // PostgreSQL refuses to run as root: as root, its folder belongs to the
  // postgres user, who runs its programs.
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
  std::string templ = base + "/private-pg.XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer, and
  // templ holds the real path afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("private postgres: cannot make a folder");
  dir_ = templ;
  // mkdtemp makes the folder for its owner alone; this lets other users enter and read it.
  chmod(dir_.c_str(), 0755);
  if (geteuid() == 0) {
    const passwd* pg = getpwnam("postgres");
    if (!pg || chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
      std::filesystem::remove_all(dir_);
      throw std::runtime_error("private postgres: no postgres user to own " + dir_);
    }
  }
  port_ = PickPort();
  bool made = Run("initdb", {"-D", dir_ + "/pgdata", "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8", "-A", "trust",
                             "--no-sync"});
  if (!made) {
    // The second try does without the C.UTF-8 locale, which a system may lack. initdb refuses a
    // folder that is not empty, so what the first try left must go.
    std::filesystem::remove_all(dir_ + "/pgdata");
    made = Run("initdb",
               {"-D", dir_ + "/pgdata", "-U", "postgres", "-E", "UTF8", "--no-locale", "-A", "trust", "--no-sync"});
  }
  if (!made) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("private postgres: initdb failed");
  }
  // The destructor does not run for a constructor that throws, so the folder is removed here.
  try {
    Start();
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
}

PrivatePostgres::~PrivatePostgres() {
  StopImmediately();
  // With an error code remove_all reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PrivatePostgres::Run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> all;
  // As root the command becomes "runuser -u postgres -- <bin>/initdb -D ...". The "--" ends
  // runuser's own options, so that -D reaches the program.
  if (geteuid() == 0) all = {"runuser", "-u", "postgres", "--"};
  all.push_back(bin_ + "/" + program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, so they are taken after its last insertion; growing
  // the vector later would leave them dangling.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir_ + "/commands.log";
  // Appending keeps the output of earlier commands. Standard error is then pointed at the same
  // open file, so both streams land there in order of writing.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // Searches PATH for a bare name such as runuser; the full path used without root is taken as it
  // is.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrivatePostgres::Start() {
  if (running_) return;
  // fsync off as in the shared test server, but commits synchronous: a
  // commit that was answered survives an immediate stop, which writes none
  // of the log still in memory.
  const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                              " -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off "
                              "-c full_page_writes=off";
  if (!Run("pg_ctl", {"-D", dir_ + "/pgdata", "-l", dir_ + "/postgres.log", "-w", "-t", "60", "-o", options, "start"}))
    throw std::runtime_error("private postgres: did not start (see " + dir_ + "/postgres.log)");
  // Set only after success, so after a failed start StopImmediately does nothing and Start may be
  // tried again.
  running_ = true;
}

void PrivatePostgres::StopImmediately() {
  if (!running_) return;
  Run("pg_ctl", {"-D", dir_ + "/pgdata", "-m", "immediate", "-w", "stop"});
  running_ = false;
}

config::DatabaseConfig PrivatePostgres::Settings(const std::string& database) const {
  return TestDatabase("127.0.0.1", port_, "postgres", "", database);
}

config::DatabaseConfig PrivatePostgres::MigratedDatabase() {
  // Counts for the whole process, not for each server: the names go app_1, app_2 and so on, even
  // across several instances.
  static int n = 0;
  const std::string name = "app_" + std::to_string(++n);
  // Connects to the postgres database that initdb creates, since CREATE DATABASE has to be sent
  // from a database that exists.
  PGconn* pg = PQconnectdb(database::ConnectionString(Settings("postgres")).c_str());
  bool made = PQstatus(pg) == CONNECTION_OK;
  if (made) {
    PGresult* r = PQexec(pg, ("CREATE DATABASE " + Quote(name)).c_str());
    made = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  // Copied before PQfinish, which frees the connection and the message with it.
  const std::string why = PQerrorMessage(pg);
  PQfinish(pg);
  if (!made) throw std::runtime_error("private postgres: create database: " + why);
  config::DatabaseConfig cfg = Settings(name);
  auto migrated = database::RunMigrations(std::string(SOURCE_DIR) + "/migrations", cfg);
  if (!migrated) throw std::runtime_error("private postgres: migrate: " + migrated.error().Text());
  return cfg;
}

}  // namespace testsupport
