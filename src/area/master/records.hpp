#pragma once
// Bodies of the ICD imports, and the list forms of the reference answers.
// Nothing of the imports is validated: a missing key leaves its field empty
// and an empty code or name is imported as it is.
#include <string>
#include <utility>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"

namespace area::master {

struct ImportICD10Item {
  std::string code;
  std::string name;
  std::string name_id;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(ImportICD10Item, (), (code, name, name_id, description))

struct ImportICD10Request {
  std::vector<ImportICD10Item> items;
};
BOOST_DESCRIBE_STRUCT(ImportICD10Request, (), (items))

struct ImportICD9CMItem {
  std::string code;
  std::string name;
  std::string name_id;
};
BOOST_DESCRIBE_STRUCT(ImportICD9CMItem, (), (code, name, name_id))

struct ImportICD9CMRequest {
  std::vector<ImportICD9CMItem> items;
};
BOOST_DESCRIBE_STRUCT(ImportICD9CMRequest, (), (items))

// The reference records are written as they are; what differs is the list:
// rows a read found are written as they came, so no rows at all is JSON
// null, while a list the service decides on its own (a search term under
// its minimum) is written as [].
template <class T>
platform::List<T> RowList(std::vector<T> rows) {
  if (rows.empty()) return platform::List<T>();
  return platform::List<T>(std::move(rows));
}

template <class T>
platform::List<T> EmptyList() {
  return platform::List<T>::Empty();
}

}  // namespace area::master
