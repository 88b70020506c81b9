/*
 * Trims the heap in one thread at a time, while calls that find a trim running leave only a count
 * behind.
 */
#include "platform/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace platform {

void ReturnFreeMemory() {
  static std::atomic<uint64_t> asked{0};
  static std::atomic<bool> trimming{false};
  asked.fetch_add(1, std::memory_order_acq_rel);
  while (!trimming.exchange(true, std::memory_order_acq_rel)) {
    const uint64_t seen = asked.load(std::memory_order_acquire);
    malloc_trim(0);
    trimming.store(false, std::memory_order_release);
    // Read after the flag is cleared, so a call turned away meanwhile is noticed.
    if (asked.load(std::memory_order_acquire) == seen) break;
  }
}

}  // namespace platform
