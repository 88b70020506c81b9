#pragma once
// One received webhook call, as the receive log keeps it, and the answer.
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/uuid.hpp"

namespace area::webhook {

inline constexpr const char* kTypeReferralIn = "referral_in";
inline constexpr const char* kTypeReferralOut = "referral_out";

// One row of webhook_receive_logs, the columns the insert names in table order.
struct WebhookReceiveLog {
  platform::Uuid id;
  std::optional<platform::Uuid> puskesmas_id;  // the call names no centre
  std::string webhook_type;
  std::optional<std::string> source_url;
  std::optional<std::string> http_method;
  platform::RawJson headers_received;
  std::string raw_payload;  // the body's bytes as received
  platform::RawJson parsed_data;
  bool processed = false;
  platform::RawJson processing_result;
  std::optional<std::string> error_message;
};

// The acknowledgement: a plain object, members in byte order of their names.
struct WebhookAck {
  std::string log_id;
  std::string message;
  bool processed = false;
  bool success = true;
};
BOOST_DESCRIBE_STRUCT(WebhookAck, (), (log_id, message, processed, success))

}  // namespace area::webhook
