/*
 * Wraps opening and reading a pool so that a failure marks the test failed yet still returns a
 * value, and builds contexts with a deadline.
 */
#include "support/db_pool.hpp"

#include <gtest/gtest.h>

#include "platform/db/described.hpp"

namespace testsupport {

std::shared_ptr<platform::db::Pool> OpenPool(const platform::db::PoolOptions& o) {
  auto p = platform::db::Pool::Open(o);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

int64_t QueryInt(const platform::db::Querier& q, const std::string& sql) {
  auto bg = platform::Context::Background();
  auto r = q.QueryRow(*bg, sql);
  // The outer value tells whether the query ran, the inner one whether it gave a row.
  EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().Text());
  return r && *r ? (*r)->Get<int64_t>(0) : -1;
}

std::shared_ptr<platform::Context> RequestContext(std::chrono::seconds deadline) {
  auto ctx = platform::Context::Background();
  ctx->SettleOnCommit();
  ctx->SetDeadline(platform::Context::Clock::now() + deadline);
  return ctx;
}

}  // namespace testsupport
