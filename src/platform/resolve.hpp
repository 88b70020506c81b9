#pragma once
// Name lookup that never holds an I/O thread: getaddrinfo blocks its thread
// for as long as the resolver takes, so the lookup runs on the blocking pool
// (fiber::Offload) and its caller waits through the fibers, at most until
// its time.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::net {

// The numeric addresses of `host` (IPv4 and IPv6 text, in the resolver's
// order, no repeats), for a TCP connection. A host that is a numeric address
// already, or an absolute path (a Unix socket's folder), is given back as it
// is without a lookup. An error when the name does not resolve, or when
// `until` comes first.
Expected<std::vector<std::string>> ResolveHost(std::string_view host, std::chrono::steady_clock::time_point until);

// Whether a lookup is needed for host: false for a numeric address and for
// a path.
bool NeedsLookup(std::string_view host);

namespace testing {
// Replaces the system's lookup (getaddrinfo) for the tests; an empty
// function restores it. The replacement runs where getaddrinfo would (on the
// blocking pool), so that a slow one shows what a slow resolver does.
using Lookup = std::function<Expected<std::vector<std::string>>(const std::string& host)>;
void SetLookup(Lookup lookup);
}  // namespace testing

}  // namespace platform::net
