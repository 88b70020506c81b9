#pragma once
// The server's real binary as a process of its own: started in a working
// folder of its own with exactly the environment a test gives, its output
// captured.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A working folder of the binary's own, holding only the migrations: the
// server reads .env and backend/.env from where it starts, and a checkout's
// (scripts/run's, a developer's) must not reach the tests. Removed with
// what it holds at the end.
class WorkDir {
 public:
  // A new folder under the temporary one, named after `prefix`.
  explicit WorkDir(std::string_view prefix);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ApiProcess {
 public:
  // Where the standard output goes: with the standard error to the output
  // file, or to a pipe whose read end the test reads (then the file holds
  // the standard error alone).
  enum class Stdout { File, Pipe };

  // Starts `binary` in `dir` with `env` and a PATH of the system's own.
  // Pid() is -1 when it could not be started.
  ApiProcess(const char* binary, const std::vector<std::string>& env, const std::filesystem::path& dir,
             Stdout out = Stdout::File);
#ifdef API_BINARY
  // The same with the server's binary (known where the tests are built with
  // the server).
  ApiProcess(const std::vector<std::string>& env, const std::filesystem::path& dir, Stdout out = Stdout::File)
      : ApiProcess(API_BINARY, env, dir, out) {}
#endif
  // Kills it when it still runs, then closes the pipe and removes the
  // output file.
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // What the output file holds so far.
  [[nodiscard]] std::string Output() const;
  // With Stdout::Pipe the read end of the standard output (the process
  // keeps it, and closes it after the binary ended), else -1.
  [[nodiscard]] int StdoutFd() const { return stdout_fd_; }
  // The exit status (128 + the signal for a signalled end), or -1 when it
  // did not end within `limit` (it is then killed).
  int Wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int stdout_fd_ = -1;
  std::string out_path_;
};

}  // namespace testsupport
