/*
 * Takes a fresh snapshot of the process on each call, from sysconf, /proc/self and the allocator;
 * nothing is kept between calls.
 */
#include "platform/runtime_stats.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace platform {

RuntimeStats ReadRuntimeStats() {
  RuntimeStats s;
  s.compiler_version = std::string("g++ ") + __VERSION__;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  s.num_cpu = cpus > 0 ? cpus : static_cast<int64_t>(std::thread::hardware_concurrency());
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the eight characters of the label; stoll passes over the blank before the number.
    if (line.rfind("Threads:", 0) == 0) s.num_threads = std::stoll(line.substr(8));
  }
  if (s.num_threads < 1) s.num_threads = 1;
  struct mallinfo2 mi = mallinfo2();
  // Blocks mapped on their own lie outside the arena, so hblkhd is added to both sums.
  s.alloc_bytes = mi.uordblks + mi.hblkhd;
  s.heap_bytes = mi.arena + mi.hblkhd;
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, rss_pages = 0;
  if (statm >> size_pages >> rss_pages) s.sys_bytes = rss_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return s;
}

}  // namespace platform
