#pragma once
// The JSON log lines a test captured with platform::log::CaptureForTesting.
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<boost::json::object> Lines(const std::string& sink) {
  std::vector<boost::json::object> out;
  size_t start = 0;
  while (start < sink.size()) {
    size_t nl = sink.find('\n', start);
    if (nl == std::string::npos) nl = sink.size();  // a last line without its newline
    if (nl > start) out.push_back(boost::json::parse(sink.substr(start, nl - start)).as_object());
    start = nl + 1;
  }
  return out;
}

}  // namespace testsupport
