#pragma once
#include <cstdint>
#include <string>

namespace platform {
// Figures of this process for the health and statistics answers. The keys
// they fill are named after another runtime's statistics; each carries the
// nearest honest figure here: threads for tasks, allocator figures for the
// heap, 0 where a figure does not exist (no garbage collector).
struct RuntimeStats {
  std::string compiler_version;  // answers "go_version"
  int64_t num_cpu = 0;
  int64_t num_threads = 0;   // answers "num_goroutine"
  uint64_t alloc_bytes = 0;  // live allocations
  uint64_t heap_bytes = 0;   // heap in use
  uint64_t sys_bytes = 0;    // obtained from the operating system
};
RuntimeStats ReadRuntimeStats();
}  // namespace platform
