// Logins whose clients reset with 64 KiB or more pipelined behind them cost
// no hash. The listener stops reading a connection whose read-ahead is full,
// and must still see its reset (and cancel the request's context) for the
// hashing lane to let the login go unhashed: this needs that listener
// change; without it the logins are hashed for nobody and the test fails.
#include <gtest/gtest.h>

#include "frame/server/hash_lane_support.hpp"

namespace hash_lane_reset_test {

using namespace hashlane;

TEST(HashLaneReset, ClientsThatResetWithAFullReadAheadCostNoHash) {
  TestServer srv;
  ExpectLeaversCostNoHash(srv, /*pipelined=*/70 * 1024);
}

}  // namespace hash_lane_reset_test
