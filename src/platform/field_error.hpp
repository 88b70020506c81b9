#pragma once
// One entry of an answer's error list as it is written: the field it names
// (left out when empty), the code and the message. The validator gives its
// failures in this form; the envelope writes them.
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"

namespace platform {

struct FieldError {
  OmitEmpty<std::string> field;
  std::string code;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(FieldError, (), (field, code, message))

}  // namespace platform
