#pragma once
// The shape of a route's body record, as the route table lists it: each
// described member with its JSON name, what kind of value it takes and the
// rules declared beside it, nested records and list elements included. Light
// on purpose: the route table's header names it; kit/shape_of.hpp builds it
// from a described record.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kit {

struct Shape;

// One member of a body record (or the element of a list member).
struct ShapeMember {
  enum class Kind : uint8_t {
    kText,      // a JSON string
    kUuidText,  // a JSON string read as a UUID (kit::UuidText)
    kDateText,  // a JSON string read as a date (kit::DateText)
    kUuid,      // a JSON string that must be a UUID (platform::Uuid)
    kTime,      // a JSON string that must be an RFC 3339 time or a date
    kInt,       // a JSON integer within [min, max]
    kFloat,     // a JSON number
    kBool,      // true or false
    kList,      // an array of element
    kMap,       // an object of element
    kRecord,    // an object of record
    kRaw,       // any JSON value, kept as it came
    kOther,
  };
  std::string name;
  Kind kind = Kind::kOther;
  bool optional = false;  // std::optional: present and absent differ
  // The rules as declared beside the member ("required,max=20"); those of an
  // element are the ones after "dive".
  std::string rules;
  int64_t min = 0, max = 0;                    // kInt: the range the member's type holds
  const Shape* record = nullptr;               // kRecord
  std::shared_ptr<const ShapeMember> element;  // kList, kMap
};

// A body record: its members in declaration order.
struct Shape {
  std::vector<ShapeMember> members;
};

}  // namespace kit
