#pragma once
// The platform's pool as the tests of the database layer use it: opened
// with their options, read one number at a time, and given the contexts
// the listener makes for requests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "platform/db/db.hpp"

namespace testsupport {

// A pool opened with `o`; when it cannot be opened the test fails (with the
// error) and the pool is null.
std::shared_ptr<platform::db::Pool> OpenPool(const platform::db::PoolOptions& o);

// The first column of the one row `sql` gives, as a number; -1 and a failed
// test when it gives no row or fails.
int64_t QueryInt(const platform::db::Querier& q, const std::string& sql);

// A request's context, as the listener makes it: settled by a commit, and
// ending `deadline` from now.
std::shared_ptr<platform::Context> RequestContext(std::chrono::seconds deadline);

}  // namespace testsupport
