/*
 * Makes random version 4 UUIDs, and turns UUIDs into text and back. New cuts 16-byte pieces from a
 * block of random bytes held per thread, so threads share only the fork counter.
 */
#include "platform/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/percent.hpp"

namespace platform {

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

namespace {

// Identifiers take their random bytes from the secure source a block at a
// time: one draw (and the source's own checks, a system call among them)
// serves 256 identifiers. A forked child draws a fresh block before its first.
constexpr size_t kRandomBlock = 4096;
std::atomic<uint64_t> g_forks{0};

struct RandomBlock {
  std::array<unsigned char, kRandomBlock> bytes{};
  size_t used = kRandomBlock;
  uint64_t forks = 0;
};

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Uuid Uuid::New() {
  // The handler runs in the child alone and is registered once, by the first call.
  [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, CountFork);
  thread_local RandomBlock block;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  // A new block starts out as fully used, so a thread's first call draws. A changed fork count
  // discards bytes copied from the parent, which would otherwise repeat its identifiers.
  if (block.used + 16 > kRandomBlock || block.forks != forks) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(kRandomBlock)) != 1)
      throw std::runtime_error("secure random source failed");
    block.used = 0;
    block.forks = forks;
  }
  Uuid u;
  std::memcpy(u.bytes.data(), block.bytes.data() + block.used, 16);
  block.used += 16;
  // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

// The length selects the form: 45 with the URN prefix, 38 in braces, 36 with hyphens, 32 bare.
std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  Uuid u;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  size_t bi = 0;
  for (size_t i = 0; i < s.size();) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    // Hyphens stand only between whole pairs of digits, so s[i + 1] is always within the text.
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

}  // namespace platform
