#pragma once
// Answer forms of the reference lists. The reference records themselves
// (model/reference.hpp) are written as they are; what differs is the list:
// rows that a read found are written as they came, so no rows at all is JSON
// null, while a list the service decides on its own (a search term under its
// minimum) is written as [].
#include <utility>
#include <vector>

#include "platform/json/types.hpp"

namespace dto::response {

// The rows of a read: null when there are none.
template <class T>
platform::List<T> RowList(std::vector<T> rows) {
  if (rows.empty()) return platform::List<T>();
  return platform::List<T>(std::move(rows));
}

// An empty list written as [].
template <class T>
platform::List<T> EmptyList() {
  return platform::List<T>::Empty();
}

}  // namespace dto::response
