#pragma once
// Typed request members: a UUID or a date as the request sent it. The JSON
// decoder reads the text once and parses it there; the validator sees the
// text, so "required", "uuid", "date" and their messages (and the 400/422
// split) stay what they are for a text member; services read the value.
//
//   struct CreateVisitRequest {
//     kit::UuidText patient_id;                 // rules: "required,uuid"
//     std::optional<kit::DateText> bpjs_referral_date;
//   };
//   req.patient_id.Value()  // the Uuid (nil when the text was not one)
//
// platform::CopyMembers copies the value into a Uuid or DayTime member of
// the same name; a text that does not read as its type counts as absent.
//
// The header stays light, for the records headers that name these members:
// the decoder and the validator find the two members below where they are
// included themselves.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::json {
class Document;
}
namespace validator {
struct View;
}

namespace kit {

// A UUID member: the text sent and, when it reads as a UUID, its value.
struct UuidText {
  std::string text;
  std::optional<platform::Uuid> value;

  // The value, or the nil UUID when the text did not read as one.
  [[nodiscard]] platform::Uuid Value() const { return value.value_or(platform::Uuid{}); }
  // The validator's rules apply to the text.
  [[nodiscard]] validator::View ValidationView() const;
  // A JSON string is kept as text and parsed; null leaves the member as it
  // is (as for a text member); anything else fails like a text member.
  platform::Expected<void> DecodeJSON(const platform::json::Document& doc, uint32_t at);
};

// A date member (YYYY-MM-DD): the text sent and, when it reads as a date
// that exists, its value.
struct DateText {
  std::string text;
  std::optional<platform::Date> value;

  // The date as the midnight UTC that date columns hold; the zero instant
  // when the text did not read as a date.
  [[nodiscard]] platform::DayTime Value() const {
    if (!value) return platform::DayTime();
    return platform::Time::FromUnix(value->DaysFromEpoch() * 86400);
  }
  // The validator's rules apply to the text.
  [[nodiscard]] validator::View ValidationView() const;
  // As UuidText's.
  platform::Expected<void> DecodeJSON(const platform::json::Document& doc, uint32_t at);
};

}  // namespace kit
