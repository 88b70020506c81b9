#pragma once
// Bodies of the ICD imports. Nothing of them is validated: a missing key
// leaves its field empty and an empty code or name is imported as it is.
#include <string>
#include <vector>

#include "platform/describe.hpp"

namespace dto::request {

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

}  // namespace dto::request
