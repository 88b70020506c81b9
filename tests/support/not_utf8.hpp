#pragma once
// Header values that are not UTF-8, as the tests send them, with what the
// server stores for each (every bad byte replaced by U+FFFD) and how a JSON
// document of the server writes that.
#include <string>
#include <vector>

namespace testsupport {

struct NotUtf8 {
  std::string bytes;    // as sent
  std::string stored;   // as stored
  std::string escaped;  // as a JSON text of the server writes what is stored
};

inline const std::vector<NotUtf8>& NotUtf8Values() {
  static const std::string r = "\xef\xbf\xbd";
  static const std::vector<NotUtf8> values = {
      {"\xc0\xaf", r + r, "\\ufffd\\ufffd"},                 // an overlong '/'
      {"\xff\xfe", r + r, "\\ufffd\\ufffd"},                 // bytes no UTF-8 holds
      {"\xed\xa0\x80", r + r + r, "\\ufffd\\ufffd\\ufffd"},  // a surrogate
  };
  return values;
}

}  // namespace testsupport
