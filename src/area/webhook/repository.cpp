#include "area/webhook/repository.hpp"

#include <string>
#include <utility>

#include "platform/db/db.hpp"

namespace area::webhook {

namespace {

// The bytes as bytea's hex input form, so that any byte (NUL included) is stored.
std::string HexBytea(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace

WebhookReceiveLogRepository::WebhookReceiveLogRepository(std::shared_ptr<platform::db::Pool> pool)
    : pool_(std::move(pool)) {}

platform::Expected<void> WebhookReceiveLogRepository::Create(const platform::Context& ctx,
                                                             WebhookReceiveLog& log) const {
  if (log.id.IsNil()) log.id = platform::Uuid::New();
  auto n =
      pool_->Exec(ctx,
                  "INSERT INTO webhook_receive_logs (id, puskesmas_id, webhook_type, source_url, http_method, "
                  "headers_received, raw_payload, parsed_data, processed, processing_result, error_message) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7::bytea, $8, $9, $10, $11)",
                  log.id, log.puskesmas_id, log.webhook_type, log.source_url, log.http_method, log.headers_received,
                  HexBytea(log.raw_payload), log.parsed_data, log.processed, log.processing_result, log.error_message);
  if (!n) return platform::Fail(n.error().Wrap("create webhook receive log"));
  return {};
}

}  // namespace area::webhook
