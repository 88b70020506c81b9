#pragma once
// The webhook receive log in PostgreSQL: written once per call, never read.
#include <memory>

#include "area/webhook/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::db {
class Pool;
}

namespace area::webhook {

class WebhookReceiveLogRepository {
 public:
  explicit WebhookReceiveLogRepository(std::shared_ptr<platform::db::Pool> pool);
  // Inserts the row; an all-zero id is replaced by a new random one first.
  platform::Expected<void> Create(const platform::Context& ctx, WebhookReceiveLog& log) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace area::webhook
