#pragma once
// The SET clause of an upsert that takes the offered row's values:
// "a = EXCLUDED.a, b = EXCLUDED.b" for the set's columns. For the .cpp files
// of the registers that save one record per visit.
#include <string>

#include "platform/db/db.hpp"

namespace area::programme {

template <class T>
std::string TakeExcluded(const platform::db::ColumnSet<T>& set) {
  std::string out;
  const std::string cols = platform::db::Columns(set);
  size_t start = 0;
  while (start < cols.size()) {
    size_t end = cols.find(", ", start);
    if (end == std::string::npos) end = cols.size();
    const std::string name = cols.substr(start, end - start);
    if (!out.empty()) out += ", ";
    out += name + " = EXCLUDED." + name;
    start = end + 2;
  }
  return out;
}

}  // namespace area::programme
