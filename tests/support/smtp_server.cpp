/*
 * Runs a Python SMTP server as a child process and reads back what it recorded. The constructor
 * turns the options into arguments and waits on a pipe until the child reports its port; from then
 * on results come through events.jsonl in a temporary folder. Events reads that file from the
 * start at each call, and Messages and WaitForMessages build on it, so there is no read position
 * to keep. The destructor ends the child before it removes the folder. NonLoopbackIPv4 stands
 * apart and looks up an address of this machine.
 */
#include "support/smtp_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "smtp-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("smtp test server: cannot make a temporary folder");
  return tmpl;
}

// Reads "PORT <n>" from the child's standard output within the time limit.
int ReadPort(int fd, std::chrono::milliseconds limit) {
  // Collects the pieces, as the line may arrive in more than one read.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // A timeout or an interrupted poll goes back to the deadline check. The wait is at least 1 ms
    // because poll takes a negative one as no limit at all.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // The output ended before a whole line came, as when the child exits early; 0 stands for
    // failure.
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      if (got.rfind("PORT ", 0) != 0) return 0;
      // In "PORT 2525\n" the newline is at 9, so 4 characters are taken from position 5: "2525".
      return std::atoi(got.substr(5, nl - 5).c_str());
    }
  }
  return 0;
}

// A missing key and a value of another type both give an empty string, so events that lack a field
// can still be read.
std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
bool Bool(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

}  // namespace

SmtpTestServer::SmtpTestServer(SmtpServerOptions options) : options_(std::move(options)) {
  dir_ = MakeTempDir();
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(SOURCE_DIR) + "/tests/support/smtp_server.py",
                                   "--dir",
                                   dir_,
                                   "--host",
                                   options_.host,
                                   "--user",
                                   options_.user,
                                   "--password",
                                   options_.password};
  if (options_.starttls) args.push_back("--starttls");
  if (options_.auth_require_tls) args.push_back("--auth-require-tls");
  if (options_.delay.count() > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(options_.delay.count()));
  }
  for (const auto& ip : options_.extra_cert_ips) {
    args.push_back("--san-ip");
    args.push_back(ip);
  }
  // The pointers lead into the strings of args, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("smtp test server: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child writes to the pipe as its standard output, then closes both original ends, which it
  // has no more use for.
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end open, a child that died would not show as the end of the
  // output, and ReadPort would wait its full 30 seconds.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("smtp test server: cannot start python3");
  }
  port_ = ReadPort(out[0], std::chrono::seconds(30));
  close(out[0]);
  if (port_ <= 0) {
    // No destructor runs when the constructor throws, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("smtp test server did not start");
  }
}

SmtpTestServer::~SmtpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Gives the child 100 checks 20 ms apart, about 2 seconds, to end by itself. WNOHANG makes
    // waitpid return 0 while it still runs; once it is reaped, pid_ becomes -1 and the SIGKILL
    // below is skipped.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // Takes the error instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<SmtpEvent> SmtpTestServer::Events() const {
  std::vector<SmtpEvent> out;
  // When the file cannot be opened the loop reads no line and the result is empty.
  std::ifstream in(dir_ + "/events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // With an error code a bad line is skipped instead of throwing; a line that was incomplete is
    // read again in full by a later call.
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // a line still being written
    const auto& o = v.as_object();
    SmtpEvent e;
    e.event = Str(o, "event");
    e.mechanism = Str(o, "mechanism");
    e.login = Str(o, "login");
    e.password_matches = Bool(o, "password_matches");
    e.mail_from = Str(o, "mail_from");
    // Entries that are not strings are left out, and without an array the list stays empty.
    if (auto it = o.find("rcpt_tos"); it != o.end() && it->value().is_array())
      for (const auto& r : it->value().as_array())
        if (r.is_string()) e.rcpt_tos.emplace_back(r.as_string());
    e.content = Str(o, "content");
    e.authenticated = Bool(o, "authenticated");
    e.tls = Bool(o, "tls");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SmtpEvent> SmtpTestServer::Messages() const {
  std::vector<SmtpEvent> out;
  // The loop keeps the temporary vector alive to its end, so its elements can be moved out.
  for (auto& e : Events())
    if (e.event == "message") out.push_back(std::move(e));
  return out;
}

bool SmtpTestServer::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Counted before the deadline is looked at, so even a timeout of zero checks once. More than n
    // messages also count as success.
    if (Messages().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  // Stops at the first match; with no match the result is empty, as it is when getifaddrs fails.
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found = buf;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace testsupport
