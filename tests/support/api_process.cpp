/*
 * Runs the server binary as a child process in a scratch folder and collects what it prints.
 * WorkDir supplies a folder that links to the source tree's migrations, and ApiProcess starts the
 * child there with its output going to a log file or, for stdout, a pipe. Wait and the destructor
 * share the ended flag, so a child is reaped once and its pid is not signalled afterwards. The
 * WorkDir must exist before the process starts and should outlive it.
 */
#include "support/api_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

// A name under the temporary folder no other process or call of this one
// takes.
std::filesystem::path UniqueTemp(std::string_view prefix) {
  // The pid separates processes and the atomic counter separates calls, also from several threads.
  static std::atomic<int> count{0};
  return std::filesystem::temp_directory_path() /
         (std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++count));
}

}  // namespace

WorkDir::WorkDir(std::string_view prefix) : path_(UniqueTemp(prefix)) {
  // An earlier process with the same pid may have left this folder behind, and creating the link
  // would fail if one were there.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  std::filesystem::create_directory_symlink(std::filesystem::path(SOURCE_DIR) / "migrations", path_ / "migrations");
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // Removes the migrations link itself, not the folder it points to. The error code overload keeps
  // a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ApiProcess::ApiProcess(const char* binary, const std::vector<std::string>& env, const std::filesystem::path& dir,
                       Stdout out)
    : out_path_(UniqueTemp("api-process-output").string() + ".log") {
  // All the child needs is made before the fork: the test process has
  // threads, and the child only redirects, changes folder and runs the
  // binary.
  std::vector<std::string> copy = env;
  copy.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  const std::string where = dir.string();
  // Close-on-exec keeps these descriptors out of the binary; the dup2 copies on 1 and 2 do not
  // inherit the flag and stay open.
  const int file = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return;
  int pipe_fds[2] = {-1, -1};
  if (out == Stdout::Pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(file);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out == Stdout::Pipe ? pipe_fds[1] : file, 1);
    dup2(file, 2);
    // Exit codes 99 and 98 tell a failed folder change from a failed exec when Wait returns them.
    if (chdir(where.c_str()) != 0) _exit(99);
    execve(binary, argv, envp.data());
    _exit(98);
  }
  close(file);
  if (out == Stdout::Pipe) {
    // The parent must drop its write end, or a reader of the pipe would never see end of file
    // after the child exits.
    close(pipe_fds[1]);
    if (pid_ > 0) {
      stdout_fd_ = pipe_fds[0];
    } else {
      close(pipe_fds[0]);
    }
  }
}

ApiProcess::~ApiProcess() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
}

// Can be read while the child still runs. In pipe mode the log holds only stderr.
std::string ApiProcess::Output() const {
  std::ifstream in(out_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ApiProcess::Wait(std::chrono::seconds limit) {
  if (pid_ <= 0 || ended_) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      ended_ = true;
      // A normal exit gives its own code, a signal 128 plus its number: SIGKILL, 9, gives 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Past the limit the child is killed and reaped, so -1 also means it no longer runs. A limit of
  // zero kills it without polling.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  ended_ = true;
  return -1;
}

}  // namespace testsupport
