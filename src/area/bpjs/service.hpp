#pragma once
// The insurer proxy: each operation builds one resource path of the
// insurer's API (its text values escaped as single path segments) and asks
// the client for it. Without a client (the insurer section of the
// configuration disabled or incomplete) every operation fails with 422.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "area/bpjs/client.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace area::bpjs {

// One read of the insurer's API that a route passes through.
struct Operation {
  const char* route;      // under /bpjs/pcare; "{name}" is a value of the path
  const char* insurer;    // the insurer's path (see InsurerPath)
  const char* missing;    // the 400 message when a value of the path is empty
  bool personal = false;  // its last value names a person: hidden in the log lines
};
// Every operation but the member look-up (/peserta, whose keyword may also
// come from the query), in the order of the routes.
extern const std::vector<Operation> kOperations;

// The insurer's path of a pattern: "{page}" becomes "start/limit" (no start
// below 0, a limit of 0 or below is 10), any other "{name}" the value of
// name escaped as one segment; the rest is written as it is.
std::string InsurerPath(std::string_view pattern, const std::function<std::string(std::string_view)>& value,
                        int64_t start, int64_t limit);

class BPJSService {
 public:
  explicit BPJSService(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  using Result = platform::Expected<Answer>;

  // The client's answer for the path; 422 without a client.
  Result Get(const platform::Context& ctx, const std::string& path) const;

 private:
  std::shared_ptr<const Client> client_;
};

}  // namespace area::bpjs
