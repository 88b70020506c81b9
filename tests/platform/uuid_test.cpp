#include "platform/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Uuid;

// Identifiers are cut from blocks of random bytes drawn ahead, one block per
// thread: across block ends and threads none repeats, and each is a version 4
// identifier.
TEST(UuidTest, NewIdentifiersNeverRepeat) {
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 700; ++i) {  // more than two blocks each
        std::string id = Uuid::New().String();
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert(id).second) << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : seen) {
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

// A forked child holds a copy of the parent's block: it must draw its own
// rather than hand out the identifiers the parent gives next.
TEST(UuidTest, ForkedChildDrawsItsOwnBytes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork in a threaded program under the thread sanitizer";
#endif
  Uuid::New();  // the parent's block is drawn
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string ids;
    for (int i = 0; i < 3; ++i) ids += Uuid::New().String();
    _exit(write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string child(3 * 36, '\0');
  size_t got = 0;
  while (got < child.size()) {
    ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, child.size());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string parent;
  for (int i = 0; i < 3; ++i) parent += Uuid::New().String();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(parent.find(child.substr(static_cast<size_t>(i) * 36, 36)), std::string::npos) << child;
}

}  // namespace
