/*
 * Turns a host name into numeric address texts without blocking the calling fiber's thread.
 * ResolveHost first gives back hosts that need no lookup, then hands a job to fiber::Offload and
 * waits until the deadline. The job runs the override if one is set, otherwise getaddrinfo. Job
 * and caller share one heap object, so either may finish first.
 */
#include "platform/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/fiber.hpp"

namespace platform::net {

namespace {

std::mutex lookup_mu;
// Lets ResolveHost skip the mutex while no override is set; the function itself is read and
// written only under lookup_mu.
std::atomic<bool> lookup_set{false};
testing::Lookup lookup_override;

Expected<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Fail("could not translate host name \"" + host + "\" to address: " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!where || !inet_ntop(a->ai_family, where, text, sizeof text)) continue;
    // Compared as text, which keeps the resolver's order; a linear search is enough for a list
    // this short.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(found);
  if (out.empty()) return Fail("could not translate host name \"" + host + "\" to address: no address");
  return out;
}

}  // namespace

bool NeedsLookup(std::string_view host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) != 1 && inet_pton(AF_INET6, text.c_str(), &v6) != 1;
}

Expected<std::vector<std::string>> ResolveHost(std::string_view host, std::chrono::steady_clock::time_point until) {
  if (!NeedsLookup(host)) return std::vector<std::string>{std::string(host)};
  testing::Lookup lookup;
  if (lookup_set.load(std::memory_order_acquire)) {
    std::lock_guard lock(lookup_mu);
    lookup = lookup_override;
  }
  // Shared with the pool's thread, which may outlive a wait that timed out.
  struct Call {
    std::string host;
    testing::Lookup lookup;
    Expected<std::vector<std::string>> result = Fail("name lookup did not run");
  };
  auto call = std::make_shared<Call>();
  call->host = std::string(host);
  call->lookup = std::move(lookup);
  // The lambda holds its own reference to call and captures nothing from this stack frame, so a
  // late job still writes to live memory.
  const bool done = fiber::Offload(
      [call] { call->result = call->lookup ? call->lookup(call->host) : SystemLookup(call->host); }, until);
  // The job may still be running here, so result must not be touched; host is safe to read because
  // the job never changes it.
  if (!done) return Fail("could not translate host name \"" + call->host + "\" to address: timed out");
  return std::move(call->result);
}

void testing::SetLookup(Lookup lookup) {
  std::lock_guard lock(lookup_mu);
  lookup_set.store(static_cast<bool>(lookup), std::memory_order_release);
  lookup_override = std::move(lookup);
}

}  // namespace platform::net
