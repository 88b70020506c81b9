#pragma once
// The figures of a connection pool (db::Pool::Stats), apart so that the
// handles that report them need not include the whole database layer.
#include <cstdint>

namespace platform::db {

struct PoolStats {
  int64_t total_conns = 0;     // open now, busy or idle (connecting included)
  int64_t acquired_conns = 0;  // in use
  int64_t idle_conns = 0;
  int64_t max_conns = 0;
  int64_t opened_conns = 0;  // made since the pool opened
};

}  // namespace platform::db
